// Command dispatch: the decoded text of one command from the cloud, {"type", "data"}, handed to
// the handler its "type" names.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "parts/cc/cc_global.hpp"
#include "platform/async_mutex.hpp"

namespace velmora::channel_manager {
class ChannelManager;
}

namespace velmora::parts::cc {

// The shared channel manager, locked only by those who use it (the deployment, here).
using ChannelManagerHandle = platform::Shared<channel_manager::ChannelManager>;

// The command types, exactly as the cloud spells them.
inline constexpr const char* DEPLOY_ADVISE = "deploy:advise";
inline constexpr const char* REQUEST_SELF_UPDATE = "request:self-update";
inline constexpr const char* REQUEST_STOP_PROGRAM = "request:stop-program";
inline constexpr const char* REQUEST_START_PROGRAM = "request:start-program";
inline constexpr const char* REQUEST_REMOVE_PROGRAM = "request:remove-program";
inline constexpr const char* REQUEST_PROGRAM_OVERVIEW = "request:program-overview";
inline constexpr const char* WIREGUARD_GET_LATEST_CONFIG = "wireguard:let-latest-config";

// The handler behind each command type. "data" is a copy of the command's member (null when
// absent) for the handlers that read it.
// (The deployment handler is a plain function pointer: a std::function over the channel
// manager's handle would need the manager's full type here.)
using DeploymentHandler = boost::asio::awaitable<void> (*)(nlohmann::json data, ChannelManagerHandle,
                                                           SharedProgramLogsFlag);
struct CommandHandlers {
  DeploymentHandler deploy_advise = nullptr;
  std::function<void()> self_update;
  std::function<boost::asio::awaitable<void>(nlohmann::json data, SharedProgramLogsFlag)> stop_program;
  std::function<boost::asio::awaitable<void>(nlohmann::json data, SharedProgramLogsFlag)> start_program;
  std::function<boost::asio::awaitable<void>(nlohmann::json data, SharedProgramLogsFlag)> remove_program;
  std::function<boost::asio::awaitable<void>()> program_overview;
  // Starts its work as a detached task on the executor and returns at once.
  std::function<void(const boost::asio::any_io_executor&)> wireguard_latest_config;
};

// The agent's own handlers.
CommandHandlers default_command_handlers();

// Test-only hook: the handlers used from now on; an empty optional restores the defaults.
void set_command_handlers_for_tests(std::optional<CommandHandlers> handlers);

// Reads one command and runs its handler to the end. Never fails: malformed commands and
// unsupported types are logged and dropped.
boost::asio::awaitable<void> parse_and_switch_message(std::string message, ChannelManagerHandle channel_manager,
                                                      SharedProgramLogsFlag program_logs_up_to_date);

}  // namespace velmora::parts::cc
