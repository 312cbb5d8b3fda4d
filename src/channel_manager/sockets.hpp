// One open program channel and the map of all of them.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/async_mutex.hpp"
#include "platform/websocket.hpp"

namespace velmora::channel_manager {

struct Socket {
  // Reads and writes both go through this connection while the socket's mutex is held.
  platform::ws::Connection stream;
  // The grant's "programId".
  std::string program_id;
  // Keep-alive pings written since a frame was last received on the channel (0..3).
  std::uint16_t pings_in_flight = 0;
};

using SharedSocket = platform::Shared<Socket>;
// Channel name -> socket. Lock order: socket map, then one socket.
using SocketMap = std::unordered_map<std::string, SharedSocket>;
using SharedSocketMap = platform::Shared<SocketMap>;

}  // namespace velmora::channel_manager
