// A version counter that can be waited on: bump() when something happened, changed_since(v)
// to sleep until it has happened after version v was read. Any thread may bump and wait.
//
//   const auto seen = notice.version();
//   ... look for work, find none ...
//   co_await notice.changed_since(seen);   // at once if bump() came in between
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <mutex>

#include "platform/channel.hpp"

namespace velmora::platform {

class ChangeNotice {
 public:
  std::uint64_t version() const {
    std::lock_guard lk(m_);
    return version_;
  }
  // The waiters are woken after the lock is released: a waiter whose context is gone is
  // destroyed during the wake-up, and its end may bump again.
  void bump() {
    {
      std::lock_guard lk(m_);
      ++version_;
    }
    changed_.notify_all();
  }
  // Completes once the version differs from `seen` (at once when it already does).
  // Cancellable, so it can be one branch of select().
  boost::asio::awaitable<void> changed_since(std::uint64_t seen) {
    co_await changed_.async_wait(m_, [this, seen] { return version_ != seen; });
  }

 private:
  mutable std::mutex m_;
  std::uint64_t version_ = 0;
  detail::AsyncCondition changed_;
};

}  // namespace velmora::platform
