/*
 * Decodes one command and runs the handler its "type" names. The message is parsed, the type and a
 * copy of "data" are taken out, and a snapshot of the installed handler set is copied under a
 * mutex before any handler runs. Tests can swap that set through set_command_handlers_for_tests;
 * an empty optional restores the defaults.
 */
#include "parts/cc/dispatch.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <string_view>
#include <utility>

#include "parts/cc/program_commands.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/cc/wireguard.hpp"
#include "parts/deploy/service.hpp"
#include "platform/blocking.hpp"
#include "platform/json_record.hpp"

namespace velmora::parts::cc {

namespace asio = boost::asio;

namespace {

std::mutex handlers_mutex;

// A function-local static built from the defaults on first call; every caller shown holds
// handlers_mutex.
CommandHandlers& installed() {
  static CommandHandlers handlers = default_command_handlers();
  return handlers;
}

CommandHandlers current_handlers() {
  std::lock_guard lock(handlers_mutex);
  // Returned by copy, so handlers run without the mutex held, and a swap during dispatch does not
  // affect a command already running.
  return installed();
}

}  // namespace

CommandHandlers default_command_handlers() {
  CommandHandlers h;
  h.deploy_advise = &handle_deployment_advise_message;
  h.self_update = [] { program_control::handle_self_update_message(); };
  h.stop_program = program_control::handle_stop_program_message;
  h.start_program = program_control::handle_start_program_message;
  h.remove_program = program_control::handle_remove_program_message;
  h.program_overview = handle_request_program_overview_message;
  h.wireguard_latest_config = handle_request_to_get_latest_wireguard_config;
  return h;
}

void set_command_handlers_for_tests(std::optional<CommandHandlers> handlers) {
  std::lock_guard lock(handlers_mutex);
  installed() = handlers ? std::move(*handlers) : default_command_handlers();
}

asio::awaitable<void> parse_and_switch_message(std::string message, ChannelManagerHandle channel_manager,
                                               SharedProgramLogsFlag program_logs_up_to_date) {
  auto doc = platform::json::Document::parse(message);
  if (!doc) {
    spdlog::error("A malformed message arrived.");
    co_return;
  }
  const nlohmann::json& root = doc->root();
  // A non-object root, or a missing or non-string type, is dropped without a log line, unlike a
  // parse failure.
  if (!root.is_object()) co_return;
  const auto type_it = root.find("type");
  if (type_it == root.end() || !type_it->is_string()) co_return;
  const std::string type = type_it->get<std::string>();

  // "data" as the handlers get it: a copy, null when absent.
  const auto data_it = root.find("data");
  nlohmann::json data = data_it != root.end() ? *data_it : nlohmann::json(nullptr);
  // The copy no longer shows repeated keys; a program request naming its program twice is
  // unreadable, so hand on a value the request reader refuses.
  if (data.is_object() && doc->repeated(*data_it, "programId")) data = nlohmann::json(nullptr);

  // The snapshot is taken once, so every branch below uses the same set.
  const CommandHandlers handlers = current_handlers();
  if (type == DEPLOY_ADVISE) {
    co_await handlers.deploy_advise(std::move(data), std::move(channel_manager), std::move(program_logs_up_to_date));
  } else if (type == REQUEST_SELF_UPDATE) {
    // Writes the updater script and starts it through child processes: off the event loop.
    co_await platform::run_blocking(handlers.self_update);
  } else if (type == REQUEST_STOP_PROGRAM) {
    co_await handlers.stop_program(std::move(data), std::move(program_logs_up_to_date));
  } else if (type == REQUEST_START_PROGRAM) {
    co_await handlers.start_program(std::move(data), std::move(program_logs_up_to_date));
  } else if (type == REQUEST_REMOVE_PROGRAM) {
    co_await handlers.remove_program(std::move(data), std::move(program_logs_up_to_date));
  } else if (type == REQUEST_PROGRAM_OVERVIEW) {
    // The overview request takes no data, so "data" is ignored here.
    co_await handlers.program_overview();
  } else if (type == WIREGUARD_GET_LATEST_CONFIG) {
    // Not awaited: the handler only starts its work and returns.
    handlers.wireguard_latest_config(co_await asio::this_coro::executor);
  } else {
    // The unknown type's name is not included in the log line.
    spdlog::error("A message with an unsupported type arrived.");
  }
}

}  // namespace velmora::parts::cc
