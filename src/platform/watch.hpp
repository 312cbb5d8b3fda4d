// A watch value: one sender publishes the latest value, any number of receivers read it and
// wait for it to change. Used for shutdown signals and similar "latest state" broadcasts.
//
//   auto [tx, rx] = make_watch(false);
//   tx.send(true);                          // every receiver sees the new value
//   bool changed = co_await rx.changed();   // false: the sender is gone and nothing is new
//   bool stop = rx.borrow();
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/channel.hpp"

namespace velmora::platform {

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  AsyncCondition changed;
};

}  // namespace detail

template <typename T>
class WatchReceiver;

// The publishing side. Movable, not copyable; dropping it (or close()) tells every receiver
// that no further value will come.
template <typename T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Stores a new value and wakes every receiver waiting in changed().
  void send(T value) {
    std::lock_guard lk(s_->m);
    s_->value = std::move(value);
    ++s_->version;
    s_->changed.notify_all();
  }

  // A copy of the current value.
  T borrow() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

  // Marks the sender as gone (what destruction does).
  void close() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    if (s_->sender_alive) {
      s_->sender_alive = false;
      s_->changed.notify_all();
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

// The reading side. Copyable: each copy keeps its own notion of which value it has seen.
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}

  // A copy of the current value; does not mark it as seen.
  T borrow() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }

  // A copy of the current value, marking it as seen.
  T borrow_and_update() {
    std::lock_guard lk(s_->m);
    seen_ = s_->version;
    return s_->value;
  }

  // True when a value newer than the last seen one is there.
  bool has_changed() const {
    std::lock_guard lk(s_->m);
    return s_->version != seen_;
  }

  // Waits for a value newer than the last seen one and marks it as seen: gives true. Gives
  // false when the sender is gone and no unseen value is left ("sender gone"). Cancellable.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lk(s_->m);
        if (s_->version != seen_) {
          seen_ = s_->version;
          co_return true;
        }
        if (!s_->sender_alive) co_return false;
      }
      auto s = s_;
      const auto seen = seen_;
      // Named first: g++ 12 destroys a capturing lambda twice when it is a temporary inside
      // a co_await expression.
      auto ready = [s, seen] { return s->version != seen || !s->sender_alive; };
      co_await s->changed.async_wait(s->m, std::move(ready));
    }
  }

  // True while the sender exists.
  bool sender_alive() const {
    std::lock_guard lk(s_->m);
    return s_->sender_alive;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lk(s_->m);
  return WatchReceiver<T>(s_, s_->version);
}

// A new watch holding `initial`; the receiver starts having seen it.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace velmora::platform
