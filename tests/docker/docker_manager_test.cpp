// The Docker manager against the real engine: listing, start/stop/remove outcomes with their
// log lines, the program-logs flag, the log position written by a start, and log streams.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "parts/deploy/docker.hpp"
#include "parts/log_positions.hpp"
#include "platform/timing.hpp"
#include "tests/docker/real_engine.hpp"
#include "tests/docker/run_coro.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_tag.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using velmora::parts::deploy::ContainerLifecycleOutcome;
using velmora::parts::deploy::DockerManager;
using velmora::parts::program_logs::LogPositions;
using velmora::platform::LogOutput;
using velmora::platform::LogStream;
using velmora::testing::run_coro;

namespace {

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DOCKER_HOST");
    if (auto why = velmora::testing::real_engine_unavailable()) GTEST_SKIP() << *why;
    // The engine's request time-out is scaled too: at 12 s it still covers starting a container
    // on a shared, busy engine.
    velmora::platform::timing::set_scale_for_tests(0.1);
    // The prefix joins a per-process tag with the test name, for example
    // "tvtest-<tag>-LifecycleOutcomesFlagAndLogLines", so concurrent runs and sibling tests keep
    // container names and position files apart.
    prefix_ = "tvtest-" + velmora::testing::process_tag() + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    positions_ = fs::temp_directory_path() / (prefix_ + "-positions");
    // Each test gets a private positions directory, because StartWritesTheLogPosition reads,
    // corrupts and finally replaces it with a plain file; TearDown resets the setting to an empty
    // path.
    velmora::parts::program_logs::set_positions_directory_for_tests(positions_);
    auto m = DockerManager::connect_with_local_defaults();
    ASSERT_TRUE(m.ok()) << m.error().display();
    // The manager is emplaced only after connect succeeds, so TearDown's check skips all removals
    // when SetUp skipped or failed.
    manager_.emplace(std::move(*m));
  }
  void TearDown() override {
    if (manager_) {
      for (const auto& name : created_) {
        // Removal is forced and drops volumes so a still-running container goes too; its result is
        // discarded because a test may already have removed the container, as the removal test
        // does.
        const velmora::platform::RemoveContainerOptions forced{.v = true, .force = true, .link = false};
        (void)run_coro(manager_->docker.remove_container(name, forced));
      }
    }
    // Global settings are restored so later tests in the same process see the normal positions
    // directory and unscaled timings.
    velmora::parts::program_logs::set_positions_directory_for_tests({});
    velmora::platform::timing::set_scale_for_tests(1.0);
    // remove_all also clears the path when a test left a plain file there instead of a directory.
    fs::remove_all(positions_);
  }

  // Creates a container of the test image running `script` in sh; not started.
  std::string create(const std::string& suffix, const std::string& script, bool tty = false) {
    const std::string name = prefix_ + "-" + suffix;
    // NetworkMode none keeps the container off every network; sh -c lets scripts use traps, loops
    // and redirection, and Tty true makes the engine return a single console stream instead of
    // separate stdout and stderr.
    nlohmann::json body = {{"Image", velmora::testing::kTestImage},
                           {"Cmd", {"sh", "-c", script}},
                           {"Tty", tty},
                           {"HostConfig", {{"NetworkMode", "none"}}}};
    auto created = run_coro(manager_->docker.create_container(name, body));
    // EXPECT rather than ASSERT because the helper returns a value; the name is recorded even on
    // failure so TearDown still tries to remove it.
    EXPECT_TRUE(created.ok()) << created.error().display();
    created_.push_back(name);
    return name;
  }
  // Returns the state from a fresh listing, or nullopt when the listing failed or lacks the name;
  // nullopt compares unequal to any state string, which ends the wait loop only on a real
  // "exited".
  std::optional<std::string> state_of(const std::string& name) {
    auto listed = run_coro(manager_->list_containers());
    EXPECT_TRUE(listed.ok());
    if (!listed.ok() || !listed->contains(name)) return std::nullopt;
    return listed->at(name).state;
  }
  // A short-lived container has ended; its start alone can take seconds on a busy engine.
  void wait_until_exited(const std::string& name) {
    // The 30 s budget is multiplied by test_slowdown, and the state is polled every 10 ms until it
    // reads "exited" or the deadline passes.
    const auto until = std::chrono::steady_clock::now() + 30s * velmora::platform::timing::test_slowdown();
    while (state_of(name) != "exited" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    // This final check reports the actual state when the deadline was reached first.
    ASSERT_EQ(state_of(name), "exited");
  }
  // Reads the shared flag through try_lock; no test holds another lock on it at the moment of
  // reading.
  static bool flag_value(const velmora::parts::cc::SharedProgramLogsFlag& flag) { return *flag->try_lock().value(); }

  // Exits at once on SIGTERM, so stops do not wait for the engine's kill time-out.
  static constexpr const char* kServe = "trap 'exit 0' TERM; while true; do sleep 0.1; done";

  std::string prefix_;
  fs::path positions_;
  std::optional<DockerManager> manager_;
  std::vector<std::string> created_;
};

// Wall-clock microseconds since the epoch, the unit the start writes as a position timestamp, so
// StartWritesTheLogPosition can bracket it with readings taken before and after.
std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(RealEngineTest, LifecycleOutcomesFlagAndLogLines) {
  const std::string name = create("life", kServe);
  auto listed = run_coro(manager_->list_containers());
  ASSERT_TRUE(listed.ok());
  ASSERT_TRUE(listed->contains(name));
  EXPECT_EQ(listed->at(name).state, "created");
  ASSERT_TRUE(listed->at(name).created);
  // created is compared in seconds, so now_us() is divided by 1000000, and the 120 s tolerance
  // absorbs clock differences between host and engine.
  EXPECT_NEAR(static_cast<double>(*listed->at(name).created), static_cast<double>(now_us() / 1000000), 120.0);

  // Each step names the call, its expected outcome, whether it should clear the flag, the exact
  // INFO lines and the state that follows.
  struct Step {
    enum { Start, Stop } action;
    ContainerLifecycleOutcome outcome;
    bool clears_flag;
    std::vector<std::string> lines;
    const char* state_after;
  };
  // The order matters because each step starts from the state the previous one left: stop on a
  // never-started container, start, a second start, stop, and a second stop; only Started and
  // Stopped clear the flag.
  const Step steps[] = {
      {Step::Stop,
       ContainerLifecycleOutcome::AlreadyStopped,
       false,
       {"INFO: Container with name " + name + " is already stopped."},
       "created"},
      {Step::Start,
       ContainerLifecycleOutcome::Started,
       true,
       {"INFO: Container with name " + name + " exists, starting.",
        "INFO: Successfully started container " + name + "."},
       "running"},
      {Step::Start,
       ContainerLifecycleOutcome::AlreadyRunning,
       false,
       {"INFO: Container with name " + name + " is already running."},
       "running"},
      {Step::Stop,
       ContainerLifecycleOutcome::Stopped,
       true,
       {"INFO: Container with name " + name + " exists, stopping.",
        "INFO: Successfully stopped container " + name + "."},
       "exited"},
      {Step::Stop,
       ContainerLifecycleOutcome::AlreadyStopped,
       false,
       {"INFO: Container with name " + name + " is already stopped."},
       "exited"},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    // A fresh flag that starts out true is made for every step, so the flag check sees only this
    // step's effect.
    auto flag = velmora::parts::cc::make_program_logs_up_to_date();
    // Capturing at info level keeps debug lines out of the exact comparison with the expected
    // lines.
    velmora::testing::LogCapture logs(spdlog::level::info);
    auto r = run_coro(s.action == Step::Start ? manager_->start_container(name, flag)
                                              : manager_->stop_container(name, flag));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, s.outcome) << velmora::parts::deploy::to_string(*r);
    EXPECT_EQ(flag_value(flag), !s.clears_flag);
    EXPECT_EQ(logs.messages(), s.lines);
    EXPECT_EQ(state_of(name), s.state_after);
  }

  // For a missing name both calls succeed with NotFound, leave the flag true and log one line.
  for (bool start : {true, false}) {
    auto flag = velmora::parts::cc::make_program_logs_up_to_date();
    velmora::testing::LogCapture logs;
    auto r = run_coro(start ? manager_->start_container(prefix_ + "-missing", flag)
                            : manager_->stop_container(prefix_ + "-missing", flag));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, ContainerLifecycleOutcome::NotFound);
    EXPECT_TRUE(flag_value(flag));
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"INFO: No container with name " + prefix_ + "-missing found."});
  }
}

TEST_F(RealEngineTest, StartWritesTheLogPosition) {
  const std::string name = create("pos", kServe);
  auto flag = velmora::parts::cc::make_program_logs_up_to_date();

  // The frozen flag is released; the position is the time just before the start request;
  // another program's entry, read by nobody, is left out.
  LogPositions before;
  // The seeded record has refresh_tailing set, a stale entry "1" for this program and an entry for
  // "other"; the start must clear the flag, replace the timestamp and drop "other".
  before.refresh_tailing = true;
  before.set_position("other", {"5"});
  before.set_position(name, {"1"});
  ASSERT_TRUE(before.save(name).ok());
  const auto t0 = now_us();
  ASSERT_EQ(*run_coro(manager_->start_container(name, flag)), ContainerLifecycleOutcome::Started);
  const auto t1 = now_us();
  auto after = LogPositions::load(name);
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_FALSE(after->refresh_tailing);
  EXPECT_FALSE(after->last_position.contains("other"));
  // The timestamp is stored as a decimal string of microseconds, so t0 <= at <= t1 shows it was
  // taken during the start call.
  const auto at = std::stoll(after->last_position.at(name).timestamp);
  EXPECT_GE(at, t0);
  EXPECT_LE(at, t1);

  // A malformed file is replaced by a fresh record.
  ASSERT_EQ(*run_coro(manager_->stop_container(name, flag)), ContainerLifecycleOutcome::Stopped);
  // Valid JSON followed by junk makes the whole file unparseable; the start must overwrite it
  // rather than fail.
  std::ofstream(positions_ / (name + ".json")) << R"({"last_position":{},"refresh_tailing":true} trailing)";
  ASSERT_EQ(*run_coro(manager_->start_container(name, flag)), ContainerLifecycleOutcome::Started);
  auto replaced = LogPositions::load(name);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  // The fresh record holds only this program's entry.
  EXPECT_EQ(replaced->last_position.size(), 1u);
  EXPECT_FALSE(replaced->refresh_tailing);

  // A position that cannot be saved changes nothing but a debug line.
  ASSERT_EQ(*run_coro(manager_->stop_container(name, flag)), ContainerLifecycleOutcome::Stopped);
  fs::remove_all(positions_);
  // A regular file now sits at the directory's path, so saving the position file inside it fails.
  std::ofstream(positions_) << "not a directory";
  velmora::testing::LogCapture logs;
  ASSERT_EQ(*run_coro(manager_->start_container(name, flag)), ContainerLifecycleOutcome::Started);
  const auto msgs = logs.messages();
  // The default capture level lets debug lines through; the three lines are the "exists, starting"
  // line, the save error and the success line, showing the failure does not stop the start.
  ASSERT_EQ(msgs.size(), 3u);
  // rfind with position 0 is a starts-with check, since the error text after the colon comes from
  // the filesystem.
  EXPECT_EQ(msgs[1].rfind("DEBUG: Error saving log positions for program " + name + ": ", 0), 0u) << msgs[1];
  EXPECT_EQ(msgs[2], "INFO: Successfully started container " + name + ".");
  fs::remove(positions_);
}

TEST_F(RealEngineTest, RemovalClearsTheFlagBeforeThePauseAndForcesARunningContainer) {
  const std::string name = create("rm", kServe);
  auto flag = velmora::parts::cc::make_program_logs_up_to_date();
  ASSERT_EQ(*run_coro(manager_->start_container(name, flag)), ContainerLifecycleOutcome::Started);
  *flag->try_lock().value() = true;

  velmora::testing::LogCapture logs(spdlog::level::info);
  bool flag_cleared_during_pause = false;
  bool running_during_pause = false;
  // The && operator runs the removal and a watcher concurrently and waits for both.
  auto removed = run_coro([&]() -> asio::awaitable<velmora::platform::DockerStatus> {
    using namespace asio::experimental::awaitable_operators;
    auto watch = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      // The capture is polled every 2 ms until the pause line appears, so the checks below run
      // while the removal is still sleeping.
      while (!logs.contains("INFO: Mandatory sleep of 8 seconds")) {
        t.expires_after(2ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      flag_cleared_during_pause = !flag_value(flag);
      // The listing goes through a separate connection while the manager's own remove_container
      // call is still in progress.
      auto other = DockerManager::connect_with_local_defaults();
      auto listed = co_await other->list_containers();
      // A running container during the pause shows nothing stops it beforehand, so the later
      // removal must force it.
      running_during_pause = listed.ok() && listed->contains(name) && listed->at(name).state == "running";
    };
    auto both = co_await (manager_->remove_container(name, flag) && watch());
    // The watcher yields void, so the combined await yields only the removal's status.
    co_return std::move(both);
  }());
  ASSERT_TRUE(removed.ok()) << removed.error().display();
  EXPECT_TRUE(flag_cleared_during_pause);
  EXPECT_TRUE(running_during_pause);
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"INFO: Attempting to remove container " + name + ".",
                                      "INFO: Container with name " + name + " exists, starting removal.",
                                      "INFO: Mandatory sleep of 8 seconds",
                                      "INFO: Successfully removed container " + name + "."}));
  EXPECT_FALSE(state_of(name));

  // A missing container: two lines, success, the flag untouched.
  *flag->try_lock().value() = true;
  logs.clear();
  ASSERT_TRUE(run_coro(manager_->remove_container(name, flag)).ok());
  EXPECT_TRUE(flag_value(flag));
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"INFO: Attempting to remove container " + name + ".",
                                                       "INFO: No container with name " + name + " found."}));
}

TEST_F(RealEngineTest, LogStreamCarriesFramesWithTimestamps) {
  // A non-terminal container writes two lines to stdout and one to stderr.
  const std::string name = create("logs", "echo one; echo two >&2; echo three");
  auto flag = velmora::parts::cc::make_program_logs_up_to_date();
  ASSERT_EQ(*run_coro(manager_->start_container(name, flag)), ContainerLifecycleOutcome::Started);
  // Waiting for the exit means the followed stream ends with End after the three frames;
  // next_within bounds each wait at 5 s.
  wait_until_exited(name);

  auto outputs = run_coro([&]() -> asio::awaitable<std::vector<LogOutput>> {
    // follow keeps the stream open until the container ends; timestamps prefixes each frame with
    // its time.
    velmora::platform::LogOptions options{.follow = true, .timestamps = true};
    auto stream = co_await manager_->docker.logs(name, options);
    std::vector<LogOutput> out;
    EXPECT_TRUE(stream.ok()) << stream.error().display();
    if (!stream.ok()) co_return out;
    for (;;) {
      LogStream::Event ev = co_await (*stream)->next_within(5s);
      // Any event other than output must be End; a time-out or an error fails the test here.
      if (ev.kind != LogStream::Event::Kind::Output) {
        EXPECT_EQ(ev.kind, LogStream::Event::Kind::End);
        break;
      }
      out.push_back(ev.output);
    }
    co_return out;
  }());
  ASSERT_EQ(outputs.size(), 3u);
  const std::pair<LogOutput::Source, std::string> expected[] = {{LogOutput::Source::StdOut, " one\n"},
                                                                {LogOutput::Source::StdErr, " two\n"},
                                                                {LogOutput::Source::StdOut, " three\n"}};
  std::vector<std::string> sorted_texts;
  for (std::size_t i = 0; i < 3; ++i) {
    // "2026-12-12T15:20:01.123456789Z one\n": an RFC 3339 time, a blank, the text.
    const auto& text = outputs[i].text;
    // More than 20 bytes guarantees the indices checked for '-' and 'T' exist.
    ASSERT_GT(text.size(), 20u);
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[10], 'T');
    const auto blank = text.find(' ');
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(text[blank - 1], 'Z');
    // stdout and stderr are separate pipes, so only the order within stdout is fixed.
    bool matched = false;
    for (const auto& [source, suffix] : expected) {
      // substr(blank) keeps the leading blank, matching suffixes such as " one\n".
      if (text.substr(blank) == suffix) {
        EXPECT_EQ(outputs[i].source, source) << text;
        matched = true;
      }
    }
    EXPECT_TRUE(matched) << text;
  }
  std::vector<std::string> stdout_texts;
  for (const auto& o : outputs) {
    // Only stdout frames are kept, with the timestamp cut off at the first blank.
    if (o.source == LogOutput::Source::StdOut) stdout_texts.push_back(o.text.substr(o.text.find(' ')));
  }
  EXPECT_EQ(stdout_texts, (std::vector<std::string>{" one\n", " three\n"}));
}

TEST_F(RealEngineTest, TerminalContainersGiveRawLines) {
  const std::string name = create("tty", "echo alpha; echo beta", true);
  auto flag = velmora::parts::cc::make_program_logs_up_to_date();
  ASSERT_EQ(*run_coro(manager_->start_container(name, flag)), ContainerLifecycleOutcome::Started);
  wait_until_exited(name);

  auto outputs = run_coro([&]() -> asio::awaitable<std::vector<LogOutput>> {
    // Default options request no timestamps, so the text arrives exactly as the terminal produced
    // it.
    const velmora::platform::LogOptions options;
    auto stream = co_await manager_->docker.logs(name, options);
    std::vector<LogOutput> out;
    EXPECT_TRUE(stream.ok()) << stream.error().display();
    if (!stream.ok()) co_return out;
    for (;;) {
      LogStream::Event ev = co_await (*stream)->next();
      if (ev.kind != LogStream::Event::Kind::Output) {
        EXPECT_EQ(ev.kind, LogStream::Event::Kind::End) << ev.error.display();
        break;
      }
      out.push_back(ev.output);
    }
    co_return out;
  }());
  // With a terminal every frame is Console and each newline arrives as "\r\n".
  EXPECT_EQ(outputs, (std::vector<LogOutput>{{LogOutput::Source::Console, "alpha\r\n"},
                                             {LogOutput::Source::Console, "beta\r\n"}}));
}

TEST_F(RealEngineTest, EngineRefusalsAreReturned) {
  velmora::testing::LogCapture logs;
  // Nothing listens on port 1, so the engine itself reports the failed pull.
  auto pulled = run_coro(manager_->pull_image_reference("127.0.0.1:1/nothing/here:1", std::nullopt));
  ASSERT_FALSE(pulled.ok());
  const auto msgs = logs.messages();
  // A failed pull logs exactly the attempt line and the error line.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "INFO: Attempting to pull image: 127.0.0.1:1/nothing/here:1");
  EXPECT_EQ(
      msgs[1].rfind("ERROR: Failed to pull image: 127.0.0.1:1/nothing/here:1. Server responded with status code ", 0),
      0u)
      << msgs[1];

  // A container name that never existed yields the engine's 404 in the error's status code.
  auto inspected = run_coro(manager_->docker.inspect_container(prefix_ + "-none"));
  ASSERT_FALSE(inspected.ok());
  EXPECT_EQ(inspected.error().status_code, 404);
}

}  // namespace
