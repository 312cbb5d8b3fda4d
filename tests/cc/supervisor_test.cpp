/*
 * Tests three mode-driven tasks. periodically_check_online_state sets the connection mode from
 * login results. send_program_logs runs one logs task while online and restarts it when the
 * up-to-date flag turns false. send_program_state_to_cloud reports only while online. Runtime
 * gives each test its own two-thread io_context. read and write let the plain test thread touch
 * the shared mode and flag by spinning on try_lock instead of awaiting the lock. Timing scales
 * shrink the tasks' periods.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "parts/cc/cc_handler.hpp"
#include "tests/cloud/cloud_env.hpp"
#include "tests/fakes/fake_broker.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::parts::cc::cc_handler {
namespace {

namespace asio = boost::asio;
using fakes::CloudAnswer;
using fakes::FakeBroker;

constexpr const char* GRANTS = R"({"commandAndControlChannel":{"channel":"cc-topic","token":"t"},)"
                               R"("strelonTunnel":{"consumerToken":"c","producerToken":"p"}})";

// A runtime of two threads for the tasks under test, stopped when the test ends.
class Runtime {
 public:
  // ctx_ and work_ are built before this body runs, so the threads find work kept alive and keep
  // running even before anything is spawned.
  Runtime() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  // Stopping and joining here means no thread is left running once the Runtime is gone.
  ~Runtime() {
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  template <typename Task>
  void spawn(Task task) {
    asio::co_spawn(ctx_, std::move(task), asio::detached);
  }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::vector<std::thread> threads_;
};

// Spins, yielding, until try_lock succeeds and returns a copy of the value, so a coroutine holding
// the lock only delays it.
template <typename T>
T read(const platform::Shared<T>& shared) {
  for (;;) {
    if (auto guard = shared->try_lock()) return **guard;
    std::this_thread::yield();
  }
}

// Spins the same way and stores value under the lock.
template <typename T>
void write(const platform::Shared<T>& shared, T value) {
  for (;;) {
    if (auto guard = shared->try_lock()) {
      **guard = value;
      return;
    }
    std::this_thread::yield();
  }
}

// Counts exact matches, so a repeated transition line shows up as a count above one.
std::size_t count(const testing::LogCapture& logs, const std::string& message) {
  std::size_t n = 0;
  for (const auto& m : logs.messages()) n += m == message;
  return n;
}

class ModeChecker : public cloud_test::CloudEnv {
 protected:
  void SetUp() override {
    CloudEnv::SetUp();
    // A scale of 0.01 makes the checker's period 100 times shorter.
    platform::timing::set_scale_for_tests(0.01);
  }
  void start() {
    // The runtime is made only when start is called, so cloud answers set before it are in place
    // for the first check.
    runtime_.emplace();
    // The wireguard update callback just counts its calls.
    runtime_->spawn(periodically_check_online_state(mode_, [this](const asio::any_io_executor&) { ++updates_; }));
  }
  void TearDown() override {
    // The runtime is destroyed before CloudEnv::TearDown, so the checker has stopped before the
    // fake cloud goes.
    runtime_.reset();
    CloudEnv::TearDown();
  }
  std::size_t logins() { return cloud().requests_to("POST", "/agent/authenticate").size(); }

  SharedConnectionMode mode_ = make_connection_mode();
  std::atomic<int> updates_{0};
  std::optional<Runtime> runtime_;
};

// Online on a good login, autonomous on 401, then online again. Three further logins while online
// must add no update and no transition line, leaving 2 updates, 2 switches to online and 1 switch
// back.
TEST_F(ModeChecker, LoginDecidesTheModeAndEachSwitchToOnlineStartsAWireguardUpdate) {
  testing::LogCapture logs;
  cloud().set_answer("POST", "/agent/authenticate", CloudAnswer::json(GRANTS));
  start();
  ASSERT_TRUE(FakeBroker::wait_until([&] { return read(mode_) == ConnectionMode::Online; }));
  EXPECT_EQ(updates_, 1);
  EXPECT_EQ(count(logs, "INFO: Transitioning from autonomous mode to online mode."), 1u);

  cloud().set_answer("POST", "/agent/authenticate", CloudAnswer::json(R"({"message":"no"})", 401));
  ASSERT_TRUE(FakeBroker::wait_until([&] { return read(mode_) == ConnectionMode::Autonomous; }));
  EXPECT_TRUE(logs.contains("INFO: Transitioning from online mode to autonomous mode."));

  cloud().set_answer("POST", "/agent/authenticate", CloudAnswer::json(GRANTS));
  ASSERT_TRUE(FakeBroker::wait_until([&] { return read(mode_) == ConnectionMode::Online; }));
  // Staying online neither logs nor updates again.
  const auto before = logins();
  ASSERT_TRUE(FakeBroker::wait_until([&] { return logins() >= before + 3; }));
  EXPECT_EQ(updates_, 2);
  EXPECT_EQ(count(logs, "INFO: Transitioning from autonomous mode to online mode."), 2u);
  EXPECT_EQ(count(logs, "INFO: Transitioning from online mode to autonomous mode."), 1u);
}

TEST_F(ModeChecker, UnreachableCloudKeepsItAutonomousWithoutTransitionLines) {
  testing::LogCapture logs;
  use_closed_port();
  start();
  // wait_until is expected to time out: for 300 ms neither a transition line, an update nor the
  // online mode appears.
  ASSERT_TRUE(FakeBroker::wait_until(
                  [&] {
                    return count(logs, "INFO: Transitioning from online mode to autonomous mode.") > 0 ||
                           updates_ > 0 || read(mode_) == ConnectionMode::Online;
                  },
                  std::chrono::milliseconds(300)) == false);
  EXPECT_EQ(read(mode_), ConnectionMode::Autonomous);
}

// The program-logs supervisor with a stand-in task that records its starts and ends when told.
class ProgramLogsSupervisor : public ::testing::Test {
 protected:
  void SetUp() override { platform::timing::set_scale_for_tests(1.0); }

  // The task counts a start, waits on the shutdown watch and counts an end. It returns an error
  // when fail_on_stop_ is set and an ok status otherwise.
  void start(bool fail_on_stop = false) {
    fail_on_stop_ = fail_on_stop;
    runtime_.spawn(send_program_logs(
        mode_, nullptr, flag_,
        [this](ChannelManagerHandle, platform::WatchReceiver<bool> shutdown) -> asio::awaitable<platform::Status> {
          ++started_;
          // The loop ends both when shutdown is already true and when changed() returns false.
          while (!shutdown.borrow()) {
            if (!co_await shutdown.changed()) break;
          }
          ++ended_;
          if (fail_on_stop_) co_return platform::Error{"boom"};
          co_return platform::ok_status();
        }));
  }

  SharedConnectionMode mode_ = make_connection_mode();
  SharedProgramLogsFlag flag_ = make_program_logs_up_to_date();
  std::atomic<int> started_{0}, ended_{0};
  bool fail_on_stop_ = false;
  // runtime_ is declared last, so it is destroyed first, and its threads stop before the mode, the
  // flag and the counters they use are destroyed.
  Runtime runtime_;
};

TEST_F(ProgramLogsSupervisor, RunsOneTaskWhileOnlineAndRestartsItWhenTheFlagGoesFalse) {
  testing::LogCapture logs;
  start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started_, 0) << "no task while autonomous";

  // Both the flag and the mode change. The supervisor is then expected to start one task and set
  // the flag back to true.
  write(flag_, false);
  write(mode_, ConnectionMode::Online);
  ASSERT_TRUE(FakeBroker::wait_until([&] { return started_ == 1; }));
  ASSERT_TRUE(FakeBroker::wait_until([&] { return read(flag_); }));

  // Turning the flag false again ends the first task and starts a second.
  write(flag_, false);
  ASSERT_TRUE(FakeBroker::wait_until([&] { return started_ == 2; }));
  EXPECT_EQ(ended_, 1);
  ASSERT_TRUE(FakeBroker::wait_until([&] { return read(flag_); }));
  EXPECT_TRUE(
      logs.contains("DEBUG: Sent shutdown signal to program logs task to refresh the logs for any "
                    "deployment, stopping or starting of programs"));
  EXPECT_TRUE(logs.contains("DEBUG: Program logs task stopped gracefully and will be restarted."));

  // Going autonomous ends the task without replacing it, so started_ stays at 2 after 50 ms more.
  write(mode_, ConnectionMode::Autonomous);
  ASSERT_TRUE(FakeBroker::wait_until([&] { return ended_ == 2; }));
  ASSERT_TRUE(FakeBroker::wait_until([&] { return logs.contains("DEBUG: Program logs task stopped gracefully."); }));
  EXPECT_TRUE(logs.contains("DEBUG: Sent shutdown signal to program logs task."));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started_, 2);
}

TEST_F(ProgramLogsSupervisor, ATaskThatFailsIsReportedWhenStoppedAndReplaced) {
  testing::LogCapture logs;
  start(/*fail_on_stop=*/true);
  write(mode_, ConnectionMode::Online);
  ASSERT_TRUE(FakeBroker::wait_until([&] { return started_ == 1; }));
  // The failing task is replaced like a graceful one, but the failure is logged as an ERROR in
  // place of the restart line.
  write(flag_, false);
  ASSERT_TRUE(FakeBroker::wait_until([&] { return started_ == 2; }));
  EXPECT_TRUE(logs.contains("ERROR: Program logs task failed to finish gracefully: boom"));
  EXPECT_FALSE(logs.contains("DEBUG: Program logs task stopped gracefully and will be restarted."));
}

TEST(ProgramStateReporter, ReportsOnlyWhileOnline) {
  platform::timing::set_scale_for_tests(0.002);  // a 10 ms period
  // A fresh mode starts autonomous, so no report comes in the first 60 ms.
  auto mode = make_connection_mode();
  std::atomic<int> reports{0};
  {
    Runtime runtime;
    runtime.spawn(send_program_state_to_cloud(mode, [&]() -> asio::awaitable<void> {
      ++reports;
      co_return;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(reports, 0);
    write(mode, ConnectionMode::Online);
    EXPECT_TRUE(FakeBroker::wait_until([&] { return reports >= 3; }));
    write(mode, ConnectionMode::Autonomous);
    // 30 ms lets a report already under way finish before the count is taken. Then 60 ms, six
    // periods, must add none.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int settled = reports;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(reports, settled);
  }
  // Puts real durations back once the runtime has stopped, so later tests do not run at this
  // test's scale.
  platform::timing::set_scale_for_tests(1.0);
}

}  // namespace
}  // namespace velmora::parts::cc::cc_handler
