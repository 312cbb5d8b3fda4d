/*
 * Turns the cloud's start, stop and remove requests into container actions. Each handler reads
 * "programId" from the request's data, opens its own Docker manager with local defaults and awaits
 * the matching container call, handing on the program-logs flag. Nothing goes back to the caller:
 * a request that cannot be read, a client that cannot be made or a failed call ends the handler
 * with an error log. Start and stop log each outcome; removal leaves that to the manager.
 */
#include "parts/cc/program_commands.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "parts/deploy/docker.hpp"

namespace velmora::parts::cc::program_control {

namespace asio = boost::asio;
using deploy::ContainerLifecycleOutcome;
using deploy::DockerManager;

// Reads only "programId"; any failure in reading it is left to Fields and read_record.
StartProgramMessage StartProgramMessage::read_json(platform::json::Fields& f) {
  return {f.required<std::string>("programId")};
}

StopProgramMessage StopProgramMessage::read_json(platform::json::Fields& f) {
  return {f.required<std::string>("programId")};
}

asio::awaitable<void> handle_start_program_message(nlohmann::json data, SharedProgramLogsFlag program_logs_up_to_date) {
  auto request = platform::json::read_record<StartProgramMessage>(data);
  if (!request) {
    spdlog::error("Got an advisory to start a program but could not deserialize the request.");
    co_return;
  }
  // Kept as its own string so every later log line, including those after the co_await, can name
  // the program.
  const std::string id = request->program_id;
  spdlog::info("Attempting to start program '{}'.", id);
  auto manager = DockerManager::connect_with_local_defaults();
  if (!manager) {
    spdlog::error("Could not create Docker client to start program '{}': {}", id, manager.error().display());
    co_return;
  }
  // The flag is moved into the call, since this handler has no further use for it.
  auto outcome = co_await manager->start_container(id, std::move(program_logs_up_to_date));
  if (!outcome) {
    spdlog::error("Failed to start program '{}': {}", id, outcome.error().display());
    co_return;
  }
  // AlreadyRunning is logged as info, not as an error, so a repeated start request is harmless.
  switch (*outcome) {
    case ContainerLifecycleOutcome::Started:
      spdlog::info("Started program '{}'.", id);
      break;
    case ContainerLifecycleOutcome::AlreadyRunning:
      spdlog::info("Program '{}' is already running.", id);
      break;
    case ContainerLifecycleOutcome::NotFound:
      spdlog::error("Cannot start program '{}': container not found.", id);
      break;
    // Any other outcome, such as Stopped, is one the start path does not expect; it is logged by
    // the name that deploy::to_string gives it.
    default:
      spdlog::error("Unexpected start outcome for program '{}': {}", id, deploy::to_string(*outcome));
      break;
  }
}

asio::awaitable<void> handle_stop_program_message(nlohmann::json data, SharedProgramLogsFlag program_logs_up_to_date) {
  auto request = platform::json::read_record<StopProgramMessage>(data);
  if (!request) {
    spdlog::error("Got an advisory to stop a program but could not deserialize the request.");
    co_return;
  }
  const std::string id = request->program_id;
  spdlog::info("Attempting to stop program '{}'.", id);
  auto manager = DockerManager::connect_with_local_defaults();
  if (!manager) {
    spdlog::error("Could not create Docker client to stop program '{}': {}", id, manager.error().display());
    co_return;
  }
  auto outcome = co_await manager->stop_container(id, std::move(program_logs_up_to_date));
  if (!outcome) {
    spdlog::error("Failed to stop program '{}': {}", id, outcome.error().display());
    co_return;
  }
  // AlreadyStopped is logged as info, so stopping a program that is already stopped is not an
  // error.
  switch (*outcome) {
    case ContainerLifecycleOutcome::Stopped:
      spdlog::info("Stopped program '{}'.", id);
      break;
    case ContainerLifecycleOutcome::AlreadyStopped:
      spdlog::info("Program '{}' is already stopped.", id);
      break;
    case ContainerLifecycleOutcome::NotFound:
      spdlog::error("Cannot stop program '{}': container not found.", id);
      break;
    default:
      spdlog::error("Unexpected stop outcome for program '{}': {}", id, deploy::to_string(*outcome));
      break;
  }
}

asio::awaitable<void> handle_remove_program_message(nlohmann::json data,
                                                    SharedProgramLogsFlag program_logs_up_to_date) {
  // Removal takes the same {"programId"} shape as stop, so StopProgramMessage is reused; its log
  // lines still say "remove".
  auto request = platform::json::read_record<StopProgramMessage>(data);
  if (!request) {
    spdlog::error("Got an advisory to remove a docker program but could not deserialize the request.");
    co_return;
  }
  const std::string id = request->program_id;
  auto manager = DockerManager::connect_with_local_defaults();
  if (!manager) {
    spdlog::error("Could not create Docker client to remove program '{}': {}", id, manager.error().display());
    co_return;
  }
  // The manager logs its own progress and failure.
  (void)co_await manager->remove_container(id, std::move(program_logs_up_to_date));
}

}  // namespace velmora::parts::cc::program_control
