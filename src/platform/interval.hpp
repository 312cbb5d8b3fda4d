// A periodic timer for the agent's loops. The first tick completes at once; later ticks are
// due every period after the previous deadline. When the loop falls behind, the missed ticks
// complete back to back until the schedule has caught up ("burst"), so the number of ticks
// over a long run matches the elapsed time.
//
//   Interval every(ex, timing::scaled(durations::SOME_PERIOD));
//   for (;;) { co_await every.tick(); ... }
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace velmora::platform {

class Interval {
 public:
  using clock = std::chrono::steady_clock;

  // `period` is used as given (callers pass it through timing::scaled); a period that is
  // not positive is taken as 1 ns.
  Interval(boost::asio::any_io_executor ex, std::chrono::nanoseconds period);

  // Waits until the next tick is due and gives its scheduled instant. Cancellable; a
  // cancelled tick is not consumed.
  boost::asio::awaitable<clock::time_point> tick();

  // Restarts the schedule: the next tick is due one period from now.
  void reset();

  // Drops the ticks that are already due: the next tick is the first one of the schedule that
  // is not before now. For a loop that slept through a quiet spell and must not burst.
  void skip_missed();

  std::chrono::nanoseconds period() const { return period_; }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  clock::time_point next_;
};

// Waits for `d` on the current coroutine's executor (a cancellable sleep).
boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);

// Waits until `t`; returns at once, without a timer, when `t` has passed.
boost::asio::awaitable<void> sleep_until(Interval::clock::time_point t);

}  // namespace velmora::platform
