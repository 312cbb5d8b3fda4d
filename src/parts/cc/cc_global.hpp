// The two values that tie the long-running tasks together: the connection mode (does the
// agent reach its cloud?) and the program-logs flag (does the running log tailing still
// match the containers and channels?). Both are shared, FIFO-fair async mutexes.
#pragma once

#include <cstdint>

#include "platform/async_mutex.hpp"

namespace velmora::parts::cc {

enum class ConnectionMode : std::uint8_t { Online = 0, Autonomous = 1 };

// Written only by the mode checker; read by every command-and-control task, the web
// server's "/state" and the tunnel supervisors.
using SharedConnectionMode = platform::Shared<ConnectionMode>;

// False means the log tailing must be restarted. Always the last lock taken.
using SharedProgramLogsFlag = platform::Shared<bool>;

// The start-up values: Autonomous, and true.
inline SharedConnectionMode make_connection_mode() {
  return platform::make_shared_mutex(ConnectionMode::Autonomous);
}
inline SharedProgramLogsFlag make_program_logs_up_to_date() { return platform::make_shared_mutex(true); }

}  // namespace velmora::parts::cc
