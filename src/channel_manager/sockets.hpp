// One open program channel and the map of all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/async_mutex.hpp"
#include "platform/websocket.hpp"

namespace velmora::channel_manager {

// The socket's mutex guards its fields and is never held across a wait: the connection serializes
// its own writes, and only the message processing reads from it.
struct Socket {
  std::shared_ptr<platform::ws::Connection> stream;
  // The grant's "programId".
  std::string program_id;
  // Keep-alive pings written since a frame was last received on the channel (0..3).
  std::uint16_t pings_in_flight = 0;
  // The keep-alive froze the program's position (refresh_tailing) for an unanswered ping, and no
  // frame has come since: the next frame of any kind releases it.
  bool froze_position = false;
};

using SharedSocket = platform::Shared<Socket>;
// Channel name -> socket. Lock order: socket map, then one socket.
using SocketMap = std::unordered_map<std::string, SharedSocket>;
using SharedSocketMap = platform::Shared<SocketMap>;

}  // namespace velmora::channel_manager
