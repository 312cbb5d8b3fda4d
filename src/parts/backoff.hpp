// The reconnect back-off shared by the tunnel links: 1 s at first, doubled after each
// failure up to 60 s, back to 1 s after a successful connection. The waits go through
// platform::timing::scaled, so tests run them scaled down; current() is the unscaled value
// (what the log lines show).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "parts/config.hpp"

namespace velmora::parts {

class Backoff {
 public:
  static constexpr std::chrono::nanoseconds INITIAL = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds MAXIMUM = std::chrono::seconds(60);

  Backoff() = default;

  // The wait the next failure will take, unscaled (1 s, 2 s, 4 s, ... 60 s).
  std::chrono::nanoseconds current() const { return current_; }

  // Sleeps for the current value (scaled), then doubles it, capped at 60 s.
  boost::asio::awaitable<void> fail();

  // Sleeps for the current value (scaled) and leaves it unchanged.
  boost::asio::awaitable<void> wait() const;

  // Doubles the current value (capped at 60 s) without sleeping.
  void grow();

  // Back to 1 s.
  void reset();

 private:
  std::chrono::nanoseconds current_ = INITIAL;
};

// The configuration, for a long-running task that cannot start without it: a read that fails
// once the agent runs (no descriptor free just then, the file being replaced) is logged as an
// ERROR line prefixed with `who` and tried again after the back-off, which is reset once the
// file has been read. It never ends the agent.
boost::asio::awaitable<config::AgentConfig> load_config_until_read(Backoff& backoff, std::string_view who);

}  // namespace velmora::parts
