/*
 * Keeps a steady-clock schedule in next_ and waits on a single member timer: tick sleeps only
 * while next_ is still ahead, then gives that deadline and moves it one period on, while reset and
 * skip_missed only move next_. The two free sleeps use a fresh timer on the caller's executor.
 */
#include "platform/interval.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::platform {

// next_ starts at now, so the first tick is due at once; the clamp also keeps skip_missed from
// dividing by zero.
Interval::Interval(boost::asio::any_io_executor ex, std::chrono::nanoseconds period)
    : timer_(std::move(ex)), period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)), next_(clock::now()) {}

boost::asio::awaitable<Interval::clock::time_point> Interval::tick() {
  if (clock::now() < next_) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
  }
  // Missed ticks are not skipped: the next deadline follows this one, not "now".
  const auto due = next_;
  next_ += period_;
  co_return due;
}

void Interval::reset() { next_ = clock::now() + period_; }

void Interval::skip_missed() {
  const auto now = clock::now();
  if (next_ >= now) return;
  // Rounds the lag up to whole periods: with a 10 ns period, next_ at 0 and now at 25, (25 + 9) /
  // 10 = 3, so next_ becomes 30, the first deadline not before now; at now 20 it becomes 20.
  const auto behind = (now - next_ + period_ - std::chrono::nanoseconds(1)) / period_;
  next_ += behind * period_;
}

boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_until(Interval::clock::time_point t) {
  if (Interval::clock::now() >= t) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(t);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace velmora::platform
