#include "parts/backoff.hpp"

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

void Backoff::grow() { current_ = std::min(current_ * 2, MAXIMUM); }

void Backoff::reset() { current_ = INITIAL; }

}  // namespace velmora::parts
