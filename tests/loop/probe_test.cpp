// The loop-lag probe itself: it must see a wait on the loop thread while it goes on, when the
// late tick runs and in its file, with the stack that waited, and must not blame the loop for a
// wait on the blocking pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/blocking.hpp"
#include "tests/support/loop_lag.hpp"

namespace velmora::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto WAIT = 300ms;
// The bound the class test holds the agent's loop to.
constexpr auto BOUND = 100ms;

// The call that holds the loop, a frame of its own in every build.
[[gnu::noinline]] void hold_the_thread() { std::this_thread::sleep_for(WAIT); }

struct ProbeCase {
  const char* name;
  bool on_loop;  // the wait runs on the loop thread (else on the blocking pool)
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class LoopLagProbeCases : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(LoopLagProbeCases, SeesAWaitOnTheLoopThreadAndOnlyThere) {
  const ProbeCase& c = GetParam();
  const fs::path file = fs::temp_directory_path() / ("loop-lag-" + std::to_string(::getpid()) + ".txt");
  fs::remove(file);

  // What the probe saw, checked once the loop has stopped.
  std::uint64_t ticks_before = 0;
  std::chrono::nanoseconds overdue{0}, worst{0};
  std::vector<LoopStall> stalls;
  LoopLagRecord record;
  steady_clock::time_point started;
  {
    asio::io_context loop;
    auto work = asio::make_work_guard(loop);
    std::thread runner([&] { loop.run(); });
    {
      LoopLagProbe probe(loop.get_executor());
      probe.report_to(file, 20ms);
      std::this_thread::sleep_for(100ms);
      ticks_before = probe.ticks();
      (void)probe.take_stalls();

      started = steady_clock::now();
      if (c.on_loop) {
        asio::post(loop, hold_the_thread);
      } else {
        asio::co_spawn(
            loop, [] { return platform::run_blocking(hold_the_thread); }, asio::detached);
      }
      // Half-way through, a stuck loop already shows: its pending tick is overdue.
      std::this_thread::sleep_for(WAIT / 2);
      overdue = probe.overdue();
      std::this_thread::sleep_for(WAIT / 2 + 150ms);
      worst = probe.worst();
      stalls = probe.take_stalls();
      std::this_thread::sleep_for(60ms);  // one more report into the file
      record = read_loop_lag_file(file);
    }
    work.reset();
    runner.join();
  }
  fs::remove(file);

  ASSERT_GT(ticks_before, 0u);
  EXPECT_GT(record.reports, 0u);
  EXPECT_GT(record.ticks, ticks_before);
  std::chrono::nanoseconds worst_in_file{0};
  for (const auto& s : record.stalls) worst_in_file = std::max(worst_in_file, s.lateness);
  if (c.on_loop) {
    EXPECT_GE(overdue, WAIT / 2 - 50ms);
    EXPECT_GE(worst, WAIT - 20ms);
    EXPECT_GE(worst_in_file, WAIT - 20ms);
    // The stall is placed where it began: at the first tick due after the wait started.
    ASSERT_FALSE(stalls.empty());
    const auto longest = *std::max_element(stalls.begin(), stalls.end(),
                                           [](const auto& a, const auto& b) { return a.lateness < b.lateness; });
    EXPECT_GE(longest.lateness, WAIT - 20ms);
    // A thread asleep is not waiting for a processor: the wait counts whole.
    EXPECT_LT(longest.waiting_for_processor, WAIT / 2);
    EXPECT_GE(longest.due, started - LoopLagProbe::PERIOD);
    EXPECT_LE(longest.due, started + LoopLagProbe::PERIOD);
    // The file says what held the loop: the stack sampled during the stall begins with the
    // sleep and reaches the function that slept.
    ASSERT_TRUE(record.stacks.contains(longest.due)) << record.stacks.size() << " stacks sampled";
    const auto described = describe_stacks({record.stacks.at(longest.due)}, fs::read_symlink("/proc/self/exe"), 40);
    std::string text;
    for (const auto& line : described.at(0)) text += line + "\n";
    ASSERT_FALSE(described.at(0).empty());
    EXPECT_NE(described[0].front().find("nanosleep"), std::string::npos) << text;
    EXPECT_NE(text.find("hold_the_thread  tests/loop/probe_test.cpp:"), std::string::npos) << text;
  } else {
    EXPECT_LT(overdue, BOUND);
    EXPECT_LT(worst, BOUND);
    EXPECT_LT(worst_in_file, BOUND);
    EXPECT_TRUE(record.stacks.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, LoopLagProbeCases,
                         ::testing::Values(ProbeCase{"SleepOnTheLoopThread", true},
                                           ProbeCase{"SleepOnTheBlockingPool", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::testing
