#include "platform/interval.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <vector>

#include "platform/timing.hpp"

namespace velmora::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = Interval::clock;

template <typename Body>
void run(Body body) {
  asio::io_context io;
  auto done = asio::co_spawn(io, body(io.get_executor()), asio::use_future);
  io.run_for(20s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "did not finish";
  done.get();
}

TEST(Interval, FirstTickIsImmediateThenOnePerPeriod) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(timing::scaled(20ms));
    const auto before = Clock::now();
    Interval every(ex, period);
    const auto first = co_await every.tick();
    EXPECT_GE(first, before);
    EXPECT_LT(Clock::now(), first + period);  // did not wait a period for the first tick
    auto previous = first;
    for (int i = 0; i < 3; ++i) {
      const auto due = co_await every.tick();
      EXPECT_EQ(due - previous, period);  // scheduled on the grid, not "now + period"
      EXPECT_GE(Clock::now(), due);       // and not before it was due
      previous = due;
    }
  });
}

TEST(Interval, MissedTicksAreCaughtUpBackToBack) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const std::chrono::nanoseconds period = 40ms;
    Interval every(ex, period);
    const auto first = co_await every.tick();
    // Fall behind by three and a half periods.
    co_await sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(3.5 * period));
    std::vector<Clock::time_point> burst;
    for (int i = 0; i < 3; ++i) burst.push_back(co_await every.tick());
    // All three missed ticks came at once, before the next one was even due.
    EXPECT_LT(Clock::now(), first + 4 * period);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(burst[i], first + (i + 1) * period);
    // Then the schedule continues where it was.
    EXPECT_EQ(co_await every.tick(), first + 4 * period);
    EXPECT_GE(Clock::now(), first + 4 * period);
  });
}

TEST(Interval, ResetStartsTheScheduleAgainFromNow) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const std::chrono::nanoseconds period = 15ms;
    Interval every(ex, period);
    co_await every.tick();
    co_await sleep_for(2 * period);
    const auto reset_at = Clock::now();
    every.reset();
    const auto due = co_await every.tick();  // no catch-up of what was missed before the reset
    EXPECT_GE(due, reset_at + period);
    EXPECT_GE(Clock::now(), due);
  });
}

TEST(Interval, SkippingMissedTicksKeepsTheGrid) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const std::chrono::nanoseconds period = 40ms;
    Interval every(ex, period);
    const auto first = co_await every.tick();
    co_await sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(3.5 * period));
    every.skip_missed();
    // No burst: the next tick is the first grid point after the quiet spell.
    EXPECT_EQ(co_await every.tick(), first + 4 * period);
    EXPECT_GE(Clock::now(), first + 4 * period);
    every.skip_missed();  // nothing missed: the schedule stays
    EXPECT_EQ(co_await every.tick(), first + 5 * period);
  });
}

}  // namespace
}  // namespace velmora::platform
