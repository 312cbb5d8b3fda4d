/*
 * Implements the doubling back-off: fail sleeps for the current value and then doubles it, so
 * successive failures wait 1 s, 2 s, 4 s and so on. load_config_until_read drives a Backoff until
 * the configuration loads.
 */
#include "parts/backoff.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "platform/interval.hpp"
#include "platform/timing.hpp"

namespace velmora::parts {

boost::asio::awaitable<void> Backoff::fail() {
  co_await wait();
  grow();
}

boost::asio::awaitable<void> Backoff::wait() const {
  const auto d = current_;
  co_await platform::sleep_for(platform::timing::scaled(d));
}

// The cap clips the doubling: 32 s becomes 60 s rather than 64 s, and 60 s stays 60 s.
void Backoff::grow() { current_ = std::min(current_ * 2, MAXIMUM); }

void Backoff::reset() { current_ = INITIAL; }

boost::asio::awaitable<config::AgentConfig> load_config_until_read(Backoff& backoff, std::string_view who) {
  for (;;) {
    auto loaded = config::AgentConfig::load();
    if (loaded) {
      // Reset on success, so a later failure by the same caller starts again at 1 s.
      backoff.reset();
      co_return std::move(loaded).value();
    }
    spdlog::error("{}: could not read the configuration: {}", who, loaded.error().message);
    co_await backoff.fail();
  }
}

}  // namespace velmora::parts
