/*
 * Builds the command-and-control object and starts its long-running tasks on the caller's
 * executor. The mode checker is spawned first; the channel manager is then initialised under its
 * own lock before any task that shares it is started. The command link, the program-logs
 * supervisor and the state reporter share the connection mode and the program-logs flag with the
 * mode checker.
 */
#include "parts/cc/cc.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "channel_manager/api.hpp"
#include "channel_manager/manager.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/nimbrel.hpp"
#include "platform/detached.hpp"

namespace velmora::parts::cc {

namespace asio = boost::asio;

CommandControl CommandControl::create() {
  // Two separate default-constructed configurations: one is kept as config and the other is moved
  // into the API client.
  config::AgentConfig first;
  config::AgentConfig second;
  return CommandControl{std::move(first), api::AgentApi{std::move(second), {}}};
}

asio::awaitable<platform::Status> CommandControl::initialize(SharedConnectionMode connection_mode,
                                                             SharedProgramLogsFlag program_logs_up_to_date) {
  const auto executor = co_await asio::this_coro::executor;
  spdlog::info("Parameter 'c2c_reconnect_time' set to {} seconds", C2C_RECONNECT_TIME_SECS);

  // Spawned detached, so it starts running only once this coroutine suspends, for instance at the
  // lock below.
  asio::co_spawn(executor, cc_handler::periodically_check_online_state(connection_mode),
                 platform::detached_logged("mode checker"));

  auto grants = channel_manager::ChannelApiClient::create(config);
  auto manager = platform::make_shared_mutex(channel_manager::ChannelManager(std::move(grants)));
  {
    // Held while the channels open: none of the manager's other users is started before this ends.
    auto guard = co_await manager->lock();
    auto outcome = co_await guard->initialize(program_logs_up_to_date);
    // An empty outcome means success. A failure is only logged, and the tasks below start either
    // way.
    if (!outcome) {
      spdlog::info("Channel manager initialized successfully.");
    } else {
      spdlog::error("Failed to initialize channel manager: {}", outcome->debug());
    }
  }

  cc_handler::start_nimbrel_worker_loop(executor, connection_mode, manager, program_logs_up_to_date);
  asio::co_spawn(executor, cc_handler::send_program_logs(connection_mode, manager, program_logs_up_to_date),
                 platform::detached_logged("program-logs supervisor"));
  asio::co_spawn(executor, cc_handler::send_program_state_to_cloud(connection_mode),
                 platform::detached_logged("program-state reporter"));
  // Reached on every path, so the status is always ok.
  co_return platform::ok_status();
}

}  // namespace velmora::parts::cc
