// The command-and-control object: its initialisation starts every long-running task of the
// command-and-control side (mode checker, channel manager, command link, program-logs
// supervisor and program-state reporter).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "parts/api/agent_api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/config.hpp"
#include "platform/result.hpp"

namespace velmora::parts::cc {

// The mode checker's period in seconds, as logged at start-up.
inline constexpr int C2C_RECONNECT_TIME_SECS = 4;

class CommandControl {
 public:
  // Loads the configuration (a missing or malformed file ends the process there).
  static CommandControl create();

  // Starts the tasks on the calling coroutine's executor and returns; always succeeds (a
  // channel manager that cannot be initialised is only logged).
  boost::asio::awaitable<platform::Status> initialize(SharedConnectionMode connection_mode,
                                                      SharedProgramLogsFlag program_logs_up_to_date);

  config::AgentConfig config;
  api::AgentApi api;
};

}  // namespace velmora::parts::cc
