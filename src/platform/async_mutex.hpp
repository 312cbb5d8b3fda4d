// An asynchronous mutex around one value. Locks are granted strictly in the order they
// were requested (FIFO), which the agent's lock-order rules rely on. A guard object gives
// access to the value and unlocks when it goes away.
//
// The value can also be waited on: version() grows whenever a lock holder may have changed
// the value, and changed_since(v) completes once the version is no longer v. For small plain
// values (a mode, a flag, a counter) that is when a holder left the value different from what
// it found; for any other value, at every release. A periodic task that finds nothing to do
// can so sleep until the value changes instead of looking again and again.
//
// Small plain values can also be read without the lock: snapshot() gives the value as the last
// lock holder left it, for a reader that needs only that and must never queue behind a holder.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/change_notice.hpp"
#include "platform/channel.hpp"

namespace velmora::platform {

namespace detail {

// The lock itself, without a value: a flag and a queue of waiters. unlock() hands the lock
// straight to the oldest waiter, so nobody can overtake it.
class FifoLock {
 public:
  template <typename CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_lock(CompletionToken&& token = {}) {
    return boost::asio::async_initiate<CompletionToken, void()>(
        [this](auto handler) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          std::unique_lock lk(m_);
          if (!locked_) {
            locked_ = true;
            lk.unlock();
            resume(std::unique_ptr<Waiter>(new Waiter{std::move(ex), std::move(handler)}));
            return;
          }
          waiters_.push_back(std::unique_ptr<Waiter>(new Waiter{std::move(ex), std::move(handler)}));
        },
        token);
  }

  bool try_lock() {
    std::lock_guard lk(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void unlock() {
    std::unique_ptr<Waiter> next;
    {
      std::lock_guard lk(m_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    resume(std::move(next));
  }

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> handler;
  };

  // Waiters are kept behind pointers: the type-erased handler is never moved or assigned
  // after it was made, only invoked once.
  static void resume(std::unique_ptr<Waiter> w) {
    auto ex = w->executor;
    boost::asio::post(ex, [w = std::move(w)]() mutable { std::move(w->handler)(); });
  }

  std::mutex m_;
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

// Stands in for the snapshot when the value is not watchable.
struct NoChangeNotice {};

}  // namespace detail

// Values whose changes AsyncMutex tells apart from mere releases: small, plain and comparable.
template <typename T>
concept WatchableValue = std::is_trivially_copyable_v<T> && std::equality_comparable<T> &&
                         sizeof(T) <= sizeof(std::uint64_t);

template <typename T>
class AsyncMutex;

// Holds the lock of an AsyncMutex<T>; movable, unlocks on destruction or unlock().
template <typename T>
class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }

  T& operator*() const { return m_->value_; }
  T* operator->() const { return &m_->value_; }
  void unlock() {
    if (!m_) return;
    AsyncMutex<T>* m = std::exchange(m_, nullptr);
    if constexpr (WatchableValue<T>) {
      m->released_.store(m->value_, std::memory_order_release);
      if (!(m->value_ == m->found_)) m->notice_.bump();
    } else {
      m->notice_.bump();
    }
    m->lock_.unlock();
  }

 private:
  friend class AsyncMutex<T>;
  explicit AsyncMutexGuard(AsyncMutex<T>* m) : m_(m) {
    if constexpr (WatchableValue<T>) m_->found_ = m_->value_;
  }
  AsyncMutex<T>* m_;
};

template <typename T>
class AsyncMutex {
 public:
  explicit AsyncMutex(T value = T{}) : value_(std::move(value)) {
    if constexpr (WatchableValue<T>) released_.store(value_, std::memory_order_relaxed);
  }
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<AsyncMutexGuard<T>> lock() {
    // A free lock is taken at once, without a trip through the event loop: free means nobody
    // waits either (unlock() hands the lock straight to a waiter), so no one is overtaken.
    if (!lock_.try_lock()) co_await lock_.async_lock(boost::asio::use_awaitable);
    co_return AsyncMutexGuard<T>(this);
  }

  std::optional<AsyncMutexGuard<T>> try_lock() {
    if (!lock_.try_lock()) return std::nullopt;
    return AsyncMutexGuard<T>(this);
  }

  // The value as the last lock holder left it (or the initial one), without taking the lock.
  T snapshot() const requires WatchableValue<T> { return released_.load(std::memory_order_acquire); }

  // Grows whenever a lock holder may have changed the value (see above). Read it before
  // locking to read the value; changed_since() with it then misses no change.
  std::uint64_t version() const { return notice_.version(); }

  // Completes once version() is no longer `seen`. Cancellable.
  boost::asio::awaitable<void> changed_since(std::uint64_t seen) { return notice_.changed_since(seen); }

 private:
  friend class AsyncMutexGuard<T>;
  using Found = std::conditional_t<WatchableValue<T>, T, detail::NoChangeNotice>;

  detail::FifoLock lock_;
  T value_;
  // The value as the current lock holder found it, and as the last one left it (watchable
  // values only).
  [[no_unique_address]] Found found_{};
  [[no_unique_address]] std::conditional_t<WatchableValue<T>, std::atomic<T>, detail::NoChangeNotice> released_{};
  ChangeNotice notice_;
};

// The shared handle form used across tasks: a reference-counted mutex around a value.
template <typename T>
using Shared = std::shared_ptr<AsyncMutex<T>>;

template <typename T>
Shared<T> make_shared_mutex(T value) {
  return std::make_shared<AsyncMutex<T>>(std::move(value));
}

}  // namespace velmora::platform
