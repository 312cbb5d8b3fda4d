// A bounded multi-producer, multi-consumer queue between tasks, and the small wake-up
// primitive (AsyncCondition) that the other async primitives of this folder share.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::platform {

namespace detail {

// A move-only, call-once completion handler with its type erased. Unlike
// asio::any_completion_handler it leaves the handler's cancellation slot alone, so the
// operation can install its own cancellation handler there.
template <typename... Args>
class ErasedHandler {
 public:
  ErasedHandler() = default;
  template <typename H>
  explicit ErasedHandler(H h) : p_(std::make_unique<Impl<H>>(std::move(h))) {}
  explicit operator bool() const { return p_ != nullptr; }
  void operator()(Args... args) && {
    auto p = std::move(p_);
    p->call(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(Args... args) = 0;
  };
  template <typename H>
  struct Impl : Base {
    explicit Impl(H&& x) : h(std::move(x)) {}
    void call(Args... args) override { std::move(h)(std::move(args)...); }
    H h;
  };
  std::unique_ptr<Base> p_;
};

// A list of coroutines waiting for "something may have changed" under a caller-owned
// std::mutex, like a condition variable for awaitables. Waiters re-check their condition
// after every wake-up. A wait honours per-operation cancellation (the waiter completes with
// operation_aborted, which use_awaitable turns into an exception), so it can serve as a
// losing branch of select().
class AsyncCondition {
 public:
  AsyncCondition() : state_(std::make_shared<State>()) {}

  // Completes once notify_all() is called after the wait began, or at once when `ready()`
  // is already true. `ready` is evaluated with `m` held; the caller must not hold `m`.
  template <typename Ready, typename CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_wait(std::mutex& m, Ready ready, CompletionToken&& token = {}) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [this, &m, ready = std::move(ready)](auto handler) mutable {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock lk(m);
          if (ready()) {
            lk.unlock();
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
          }
          // The slot is set before the waiter is published: once published, the waiter may
          // complete on another thread and its coroutine frame (holding the slot) go away.
          std::lock_guard wl(state_->m);
          const std::uint64_t id = state_->next_id++;
          if (slot.is_connected()) {
            slot.assign([st = state_, id](boost::asio::cancellation_type) {
              std::unique_lock wl2(st->m);
              auto w = st->take(id);
              wl2.unlock();
              if (w) complete(std::move(*w), boost::asio::error::operation_aborted);
            });
          }
          state_->waiters.push_back(Waiter{id, ex, Handler(std::move(handler))});
        },
        token);
  }

  // Wakes every current waiter. Call with the caller's mutex held (the one the waiters used),
  // or after changing under it what they wait for: a waiter checks and registers while it holds
  // that mutex, so none is missed either way.
  void notify_all() {
    std::vector<Waiter> ws;
    {
      std::lock_guard wl(state_->m);
      ws.swap(state_->waiters);
    }
    for (auto& w : ws) complete(std::move(w), {});
  }

 private:
  using Handler = ErasedHandler<boost::system::error_code>;
  struct Waiter {
    std::uint64_t id;
    boost::asio::any_io_executor executor;
    Handler handler;
  };
  // Guarded by its own mutex so that a cancellation never needs the caller's mutex.
  struct State {
    std::mutex m;
    std::uint64_t next_id = 0;
    std::vector<Waiter> waiters;
    std::optional<Waiter> take(std::uint64_t id) {
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id == id) {
          Waiter w = std::move(*it);
          waiters.erase(it);
          return w;
        }
      }
      return std::nullopt;
    }
  };

  static void complete(Waiter w, boost::system::error_code ec) {
    auto ex = w.executor;
    boost::asio::post(ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
  }

  std::shared_ptr<State> state_;
};

}  // namespace detail

// A bounded FIFO queue shared by reference count between any number of senders and
// receivers (see make_channel). send() waits while the queue is full; receive() waits while
// it is empty and gives std::nullopt once the channel is closed and drained. Items queued
// before close() are still delivered.
//
// Cancellation: send(), receive() and ready() may be cancelled (for instance as losing
// branches of select()); a cancelled send queues nothing, a cancelled receive takes nothing.
// Note that a receive() cancelled after it completed with an item would lose that item; when
// racing a receive against something else, prefer `co_await ready()` followed by try_receive().
template <typename T>
class Channel {
 public:
  // A capacity of 0 is treated as 1.
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Queues `value`, waiting while the queue is full. Gives false (and drops the value) when
  // the channel is closed, before or while waiting.
  boost::asio::awaitable<bool> send(T value) {
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          changed_.notify_all();
          co_return true;
        }
      }
      co_await changed_.async_wait(m_, [this] { return closed_ || items_.size() < capacity_; });
    }
  }

  // Queues `value` if there is room and the channel is open; `value` is moved from only on
  // success.
  bool try_send(T&& value) {
    std::lock_guard lk(m_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    changed_.notify_all();
    return true;
  }
  bool try_send(const T& value) {
    T copy = value;
    return try_send(std::move(copy));
  }

  // The oldest item, waiting while the queue is empty; std::nullopt once the channel is
  // closed and every queued item has been received.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (auto v = take_locked()) co_return v;
        if (closed_) co_return std::nullopt;
      }
      co_await changed_.async_wait(m_, [this] { return closed_ || !items_.empty(); });
    }
  }

  // The oldest item if one is queued; never waits.
  std::optional<T> try_receive() {
    std::lock_guard lk(m_);
    return take_locked();
  }

  // Completes when an item is queued or the channel is closed; takes nothing.
  boost::asio::awaitable<void> ready() {
    co_await changed_.async_wait(m_, [this] { return closed_ || !items_.empty(); });
  }

  // No more sends are accepted; waiting senders give false; receivers drain what is queued.
  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    changed_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lk(m_);
    return items_.size();
  }

 private:
  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    changed_.notify_all();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::deque<T> items_;
  bool closed_ = false;
  detail::AsyncCondition changed_;
};

template <typename T>
using SharedChannel = std::shared_ptr<Channel<T>>;

template <typename T>
SharedChannel<T> make_channel(std::size_t capacity) {
  return std::make_shared<Channel<T>>(capacity);
}

}  // namespace velmora::platform
