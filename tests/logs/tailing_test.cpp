// Log tailing against the real Docker engine: a busybox container prints numbered lines and the
// agent ships them to the fake channel service.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "parts/cc/program_logs.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/log_positions.hpp"
#include "platform/docker_engine.hpp"
#include "platform/encoding.hpp"
#include "platform/rfc3339.hpp"
#include "platform/timing.hpp"
#include "platform/watch.hpp"
#include "tests/channels/channel_support.hpp"
#include "tests/cloud/cloud_support.hpp"
#include "tests/docker/real_engine.hpp"
#include "tests/fakes/fake_channel_service.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_tag.hpp"

namespace {

// While armed, holds the first flush to disk of a file in one directory until released: a save
// of a position file caught after it has read the record and before the new one takes its place.
struct FsyncGate {
  std::mutex m;
  std::condition_variable cv;
  std::filesystem::path dir;
  bool armed = false;
  bool holding = false;
  bool released = false;

  void arm(std::filesystem::path d) {
    std::lock_guard lk(m);
    dir = std::move(d);
    armed = true;
    holding = false;
    released = false;
  }
  bool wait_holding(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, timeout, [&] { return holding; });
  }
  void release() {
    std::lock_guard lk(m);
    armed = false;
    released = true;
    cv.notify_all();
  }
  void pass(int fd) {
    char buf[PATH_MAX];
    const auto proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
    std::unique_lock lk(m);
    if (!armed || holding || n <= 0) return;
    if (std::filesystem::path(std::string(buf, static_cast<std::size_t>(n))).parent_path() != dir) return;
    holding = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
  }
};

FsyncGate fsync_gate;

}  // namespace

// Every flush of this test program goes through the gate on its way to the C library's.
extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  fsync_gate.pass(fd);
  return real(fd);
}

namespace velmora::channel_test {
namespace {

namespace pl = parts::cc::program_logs;
using fakes::FakeChannelService;

// The position stored for a line shipped at `created_at` (nanoseconds), in microseconds.
std::string position_for(std::int64_t created_at) { return position_before(created_at / 1000); }

struct Shipped {
  std::string body;
  std::int64_t created_at = 0;
  bool operator==(const Shipped&) const = default;
};

class TailingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::real_engine_unavailable()) GTEST_SKIP() << *why;
    // Flush interval 100 ms, send pause 50 ms, backtracking wait 600 ms.
    platform::timing::set_scale_for_tests(0.1);
    parts::program_logs::set_positions_directory_for_tests(dir_ / "positions");
    name_ = "tvlogs-" + testing::process_tag() + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto engine = platform::DockerEngine::connect_with_local_defaults();
    ASSERT_TRUE(engine);
    engine_.emplace(std::move(engine).value());
  }
  void TearDown() override {
    stop_tailing();
    logs_.reset();
    if (engine_) {
      platform::RemoveContainerOptions o;
      o.force = true;
      (void)rt_.run(engine_->remove_container(name_, o));
    }
    parts::program_logs::set_positions_directory_for_tests({});
    platform::timing::set_scale_for_tests(1.0);
  }

  // With `restart_always`, the engine starts the container again whenever it exits, as it does
  // with every program's container.
  void start_container(const std::string& script, bool restart_always = false) {
    nlohmann::json body = {{"Image", testing::kTestImage}, {"Cmd", {"sh", "-c", script}}};
    if (restart_always) body["HostConfig"] = {{"RestartPolicy", {{"Name", "always"}}}};
    auto created = rt_.run(engine_->create_container(name_, body));
    ASSERT_TRUE(created) << created.error().display();
    auto started = rt_.run(engine_->start_container(name_));
    ASSERT_TRUE(started) << started.error().display();
  }

  // The container's whole log as the engine gives it: (time, rest of the line).
  std::vector<std::pair<std::string, std::string>> engine_lines() {
    return rt_.run([](platform::DockerEngine engine,
                      std::string name) -> asio::awaitable<std::vector<std::pair<std::string, std::string>>> {
      platform::LogOptions o;
      o.timestamps = true;
      auto stream = co_await engine.logs(name, o);
      std::vector<std::pair<std::string, std::string>> out;
      if (!stream) co_return out;
      for (;;) {
        auto ev = co_await (*stream)->next();
        if (ev.kind != platform::LogStream::Event::Kind::Output) break;
        const auto blank = ev.output.text.find(' ');
        out.emplace_back(ev.output.text.substr(0, blank), ev.output.text.substr(blank + 1));
      }
      co_return out;
    }(*engine_, name_));
  }

  void grant_channel() {
    provider_->set(std::vector{grant(service_.url("/logs"), "program-log-channel-" + name_, name_)});
    ASSERT_FALSE(rt_.run(manager_->update_managed_channels(flag_)));
  }

  void start_tailing() {
    auto [tx, rx] = platform::make_watch(false);
    shutdown_.emplace(std::move(tx));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    task_ended_ = ended;
    asio::co_spawn(rt_.context(), pl::program_task(name_, handle_, std::move(rx)),
                   [ended](std::exception_ptr) { *ended = true; });
  }
  // Lets `script` print its `total` lines, tails them at time scale `scale` until the first full
  // batch (100 lines) has reached the service, waits `before_stop` and stops the tailing. Only
  // that batch went out, and the stored position is that of its last line.
  void stop_after_the_first_full_batch(const std::string& script, std::size_t total, double scale,
                                       std::chrono::milliseconds before_stop) {
    grant_channel();
    start_container(script);
    ASSERT_TRUE(FakeChannelService::wait_until([&] { return engine_lines().size() == total; }));
    const auto lines = engine_lines();
    platform::timing::set_scale_for_tests(scale);
    start_tailing();
    ASSERT_TRUE(FakeChannelService::wait_until([&] { return service_.texts("/logs").size() >= 100; },
                                               std::chrono::seconds(30)));
    std::this_thread::sleep_for(before_stop);
    stop_tailing();
    ASSERT_EQ(service_.texts("/logs").size(), 100u) << "a second batch went out before the tailing was stopped";
    EXPECT_EQ(stored_position(name_), position_for(expected({lines[99]})[0].created_at));
  }

  // Returns once the task has ended (and what it does on the way out is done).
  void stop_tailing() {
    if (shutdown_) shutdown_->send(true);
    shutdown_.reset();
    if (task_ended_) {
      EXPECT_TRUE(FakeChannelService::wait_until([&] { return task_ended_->load(); }));
    }
    task_ended_.reset();
  }

  // The agent's log records from here to the end of the test. The capture ends after the
  // tailing: a capture that ended first would leave the tailing logging into it (a batch's lines
  // are logged after the batch's own record, which tests wait for).
  testing::LogCapture& capture_logs() {
    logs_.emplace();
    return *logs_;
  }

  // Sets the pings in flight of every channel, as if that many had gone unanswered.
  void set_pings(std::uint16_t n) {
    rt_.run([](channel_manager::SharedSocketMap sockets, std::uint16_t n) -> asio::awaitable<void> {
      auto map = co_await sockets->lock();
      for (auto& [name, socket] : *map) (co_await socket->lock())->pings_in_flight = n;
    }(manager_->sockets, n));
  }

  std::vector<Shipped> shipped() {
    std::vector<Shipped> out;
    for (const auto& text : service_.texts("/logs")) {
      auto inner = nlohmann::json::parse(
          platform::encoding::base64_decode(nlohmann::json::parse(text).at("payload").get<std::string>()).value());
      out.push_back({inner.at("body").get<std::string>(), inner.at("createdAt").get<std::int64_t>()});
    }
    return out;
  }
  static std::vector<Shipped> expected(const std::vector<std::pair<std::string, std::string>>& lines) {
    std::vector<Shipped> out;
    for (const auto& [time, body] : lines) {
      out.push_back({pl::line::to_utf8_lossy(body), platform::rfc3339::parse_unix_nanos(time).value()});
    }
    return out;
  }

  Runtime rt_;
  cloud_test::TempDir dir_;
  FakeChannelService service_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::optional<channel_manager::ChannelManager> manager_{std::in_place, provider_};
  channel_manager::SharedChannelManager handle_ = platform::make_shared_mutex(*manager_);
  parts::cc::SharedProgramLogsFlag flag_ = parts::cc::make_program_logs_up_to_date();
  std::optional<platform::DockerEngine> engine_;
  std::optional<platform::WatchSender<bool>> shutdown_;
  std::shared_ptr<std::atomic<bool>> task_ended_;
  std::optional<testing::LogCapture> logs_;
  std::string name_;
};

TEST_F(TailingTest, EveryLineOfBothStreamsArrivesOnceInOrder) {
  grant_channel();
  start_container(
      "printf 'bad \\377 byte\\n'; i=1; while [ $i -le 150 ]; do echo \"out $i\"; echo \"err $i\" >&2; "
      "i=$((i+1)); done; sleep 1000");
  capture_logs();
  start_tailing();
  ASSERT_TRUE(
      FakeChannelService::wait_until([&] { return service_.texts("/logs").size() >= 301; }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // anything extra would show now
  const auto lines = engine_lines();
  ASSERT_EQ(lines.size(), 301u);
  EXPECT_EQ(shipped(), expected(lines));
  const auto bodies = shipped();
  EXPECT_NE(
      std::find_if(bodies.begin(), bodies.end(), [](const Shipped& s) { return s.body == "bad \xEF\xBF\xBD byte\n"; }),
      bodies.end());

  // Shipped while not frozen: once the tailing has stopped, the position follows the last line, a
  // minute back.
  stop_tailing();
  const auto last = platform::rfc3339::parse(lines.back().first).value();
  EXPECT_EQ(stored_position(name_), position_for(last.unix_nanos().value()));
}

TEST_F(TailingTest, BatchesOf250LinesGoOutAs100And100And50) {
  // At full scale: reading 100 lines must stay well inside the one-second flush interval.
  platform::timing::set_scale_for_tests(1.0);
  grant_channel();
  start_container("i=1; while [ $i -le 250 ]; do echo \"line $i\"; i=$((i+1)); done; sleep 1000");
  // Let the container print everything before the log is opened, so all 250 lines come at once.
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return engine_lines().size() == 250; }));
  testing::LogCapture& logs = capture_logs();
  start_tailing();
  ASSERT_TRUE(
      FakeChannelService::wait_until([&] { return service_.texts("/logs").size() == 250; }, std::chrono::seconds(30)));
  auto batches = [&] {
    std::vector<std::string> out;
    for (const auto& m : logs.messages()) {
      if (m.rfind("DEBUG: Sent ", 0) == 0 && m.find("logs for batching.") != std::string::npos) out.push_back(m);
    }
    return out;
  };
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return batches().size() == 3; }));
  EXPECT_EQ(batches(),
            (std::vector<std::string>{"DEBUG: Sent 100 logs for batching.", "DEBUG: Sent 100 logs for batching.",
                                      "DEBUG: Sent 50 logs for batching."}));
}

TEST_F(TailingTest, RestartResumesAfterTheStoredPosition) {
  grant_channel();
  start_container("i=1; while [ $i -le 20 ]; do echo \"line $i\"; i=$((i+1)); sleep 0.01; done; sleep 1000");
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return engine_lines().size() == 20; }));
  const auto lines = engine_lines();

  // As if line 12 had been the last line shipped a minute ago: only later lines go out.
  const auto t12 = platform::rfc3339::parse(lines[11].first).value();
  const std::int64_t stored = t12.seconds * 1'000'000 + t12.nanos / 1000 + 1;
  parts::program_logs::LogPositions record;
  record.set_position(name_, {std::to_string(stored)});
  ASSERT_TRUE(record.save(name_));

  testing::LogCapture& logs = capture_logs();
  start_tailing();
  ASSERT_TRUE(
      FakeChannelService::wait_until([&] { return service_.texts("/logs").size() >= 8; }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(shipped(), expected({lines.begin() + 12, lines.end()}));
  EXPECT_TRUE(logs.contains("DEBUG: Backtracking logs for program_id: " + name_ +
                            " with the position timestamp: " + std::to_string(stored / 1'000'000)));

  // Restarted once more: the position moved to the last line minus 60 s, so the replay covers
  // the lines of that last minute, which here is all of them, and nothing twice per run.
  stop_tailing();
  start_tailing();
  ASSERT_TRUE(
      FakeChannelService::wait_until([&] { return service_.texts("/logs").size() >= 28; }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto all = shipped();
  EXPECT_EQ(std::vector<Shipped>(all.begin() + 8, all.end()), expected(lines));
}

// A stored position the clock has not reached (a clock set back, a board without a real-time
// clock) or that names no time would skip every line for good: it is not trusted, the whole log
// is shipped, and a warning names the program.
TEST_F(TailingTest, PositionLaterThanTheClockOrNoTimeIsNotTrusted) {
  const auto tomorrow = std::chrono::system_clock::now() + std::chrono::hours(24);
  const std::vector<std::string> stored = {
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(tomorrow.time_since_epoch()).count()),
      "letters"};
  grant_channel();
  start_container("i=1; while [ $i -le 20 ]; do echo \"line $i\"; i=$((i+1)); done; sleep 1000");
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return engine_lines().size() == 20; }));
  const auto lines = engine_lines();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(stored[i]);
    parts::program_logs::LogPositions record;
    record.set_position(name_, {stored[i]});
    ASSERT_TRUE(record.save(name_));
    testing::LogCapture& logs = capture_logs();
    start_tailing();
    ASSERT_TRUE(FakeChannelService::wait_until([&] { return service_.texts("/logs").size() >= 20 * (i + 1); },
                                               std::chrono::seconds(30)));
    stop_tailing();
    const auto sent = shipped();
    EXPECT_EQ(std::vector<Shipped>(sent.begin() + static_cast<std::ptrdiff_t>(20 * i), sent.end()), expected(lines));
    EXPECT_TRUE(logs.contains("WARN: The log position " + stored[i] + " stored for program " + name_ +
                              " is later than the clock or not a time; its whole log is shipped."));
  }
}

TEST_F(TailingTest, LinesWithoutAChannelAreDroppedAndSentAfterTheNextRestart) {
  start_container("i=1; while [ $i -le 30 ]; do echo \"line $i\"; i=$((i+1)); done; sleep 1000");
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return engine_lines().size() == 30; }));
  const auto lines = engine_lines();
  testing::LogCapture& logs = capture_logs();
  start_tailing();
  // Without a channel the batch is dropped and the position does not move past its lines, also
  // when the tailing stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  stop_tailing();
  EXPECT_EQ(stored_position(name_), std::nullopt);
  EXPECT_TRUE(service_.connections().empty());
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("batch"), std::string::npos) << m;

  // The channel is granted; the restarted tailing sends every line.
  grant_channel();
  start_tailing();
  ASSERT_TRUE(
      FakeChannelService::wait_until([&] { return service_.texts("/logs").size() >= 30; }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(shipped(), expected(lines));
}

TEST_F(TailingTest, ContainerThatDoesNotRunIsNotTailed) {
  rt_.run(pl::tail_logs(name_ + "-missing", handle_));  // returns at once
  start_container("exit 0");
  ASSERT_TRUE(FakeChannelService::wait_until([&] {
    auto i = rt_.run(engine_->inspect_container(name_));
    return i && !i->running;
  }));
  rt_.run(pl::tail_logs(name_, handle_));
  EXPECT_FALSE(parts::program_logs::LogPositions::load(name_ + "-missing")->last_position.contains(name_));
}

// A program started by command ships from its start: the position stored is the time just before
// the start request, so what it prints as it starts goes out, and what its earlier run printed
// stays skipped.
TEST_F(TailingTest, ProgramStartedByCommandShipsFromItsStart) {
  grant_channel();
  start_container(
      "r=$(cat /runs 2>/dev/null || echo 0); r=$((r+1)); echo $r > /runs; echo \"run $r boot\"; "
      "[ $r -eq 1 ] && exit 0; i=1; while true; do echo \"run $r line $i\"; i=$((i+1)); usleep 50000; done");
  ASSERT_TRUE(FakeChannelService::wait_until([&] {
    auto i = rt_.run(engine_->inspect_container(name_));
    return i && !i->running;
  }));
  auto docker = parts::deploy::DockerManager::connect_with_local_defaults();
  ASSERT_TRUE(docker);
  auto started = rt_.run(docker->start_container(name_, flag_));
  ASSERT_TRUE(started);
  ASSERT_EQ(*started, parts::deploy::ContainerLifecycleOutcome::Started);

  // Not later than the engine's own record of the start.
  auto inspected = rt_.run(engine_->inspect_container(name_));
  ASSERT_TRUE(inspected);
  const auto started_at = platform::rfc3339::parse(inspected->started_at);
  ASSERT_TRUE(started_at) << inspected->started_at;
  const auto position = stored_position(name_);
  ASSERT_TRUE(position);
  EXPECT_LE(std::stoll(*position), started_at->unix_micros().value()) << inspected->started_at;

  start_tailing();
  ASSERT_TRUE(
      FakeChannelService::wait_until([&] { return service_.texts("/logs").size() >= 3; }, std::chrono::seconds(30)));
  const auto sent = shipped();
  EXPECT_EQ(sent[0].body, "run 2 boot\n");
  EXPECT_EQ(sent[1].body, "run 2 line 1\n");
  for (const auto& line : sent) EXPECT_EQ(line.body.find("run 1"), std::string::npos) << line.body;
}

// A program that crashes is started again by the engine (restart policy "always"); its log
// stream ends with each exit. What it writes after each restart reaches the channel, once and
// in order.
TEST_F(TailingTest, LogIsReopenedAfterTheEngineRestartsTheContainer) {
  grant_channel();
  start_container(
      "r=$(cat /runs 2>/dev/null || echo 0); r=$((r+1)); echo $r > /runs; "
      "i=1; while [ $i -le 5 ]; do echo \"run $r line $i\"; i=$((i+1)); done; "
      "if [ $r -ge 3 ]; then sleep 1000; fi; sleep 1; exit 1",
      true);
  start_tailing();
  ASSERT_TRUE(
      FakeChannelService::wait_until([&] { return service_.texts("/logs").size() >= 15; }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // two more checks: nothing comes twice
  const auto lines = engine_lines();
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines.back().second, "run 3 line 5\n");
  EXPECT_EQ(shipped(), expected(lines));
}

// Counts what happens to one file of a directory, through inotify: the opens of the file, and
// the renames that put a new version of it in place. Two events in a row that are the same
// count once.
class FileEvents {
 public:
  FileEvents(const std::filesystem::path& dir, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_MOVED_TO);
  }
  ~FileEvents() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Reads the events that arrived since the last call.
  void collect() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len > 0 && name_ == ev->name) {
          if (ev->mask & IN_OPEN) ++opens;
          if (ev->mask & IN_MOVED_TO) ++replacements;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
  void reset() {
    collect();
    opens = 0;
    replacements = 0;
  }
  int opens = 0;
  int replacements = 0;

 private:
  std::string name_;
  int fd_ = -1;
};

// The position file is written after a batch has gone out, never once per line: on the device's
// flash storage every write is a file rename. A program without a channel costs no file access
// per line at all.
TEST_F(TailingTest, PositionFileIsTouchedPerBatchNotPerLine) {
  const auto positions = dir_ / "positions";
  std::filesystem::create_directories(positions);
  FileEvents events(positions, name_ + ".json");
  ASSERT_TRUE(events.ok());
  start_container("i=1; while [ $i -le 250 ]; do echo \"line $i\"; i=$((i+1)); done; sleep 1000");
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return engine_lines().size() == 250; }));
  const auto lines = engine_lines();

  // No channel: the lines are read and dropped; the file is read once, when the log is opened.
  start_tailing();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  stop_tailing();
  events.collect();
  EXPECT_LE(events.opens, 1);
  EXPECT_LE(events.replacements, 1);  // the empty record made when there was no file

  // With a channel: the file is read when the log is opened, then read and written after batches
  // that went out (at most once in the save interval), and when the tailing stops if a batch went
  // out since, where the last line puts the position.
  events.reset();
  grant_channel();
  testing::LogCapture& logs = capture_logs();
  start_tailing();
  ASSERT_TRUE(
      FakeChannelService::wait_until([&] { return service_.texts("/logs").size() >= 250; }, std::chrono::seconds(30)));
  auto batches = [&] {
    int n = 0;
    for (const auto& m : logs.messages()) {
      if (m.rfind("DEBUG: Sent ", 0) == 0 && m.find("logs for batching.") != std::string::npos) ++n;
    }
    return n;
  };
  // The first write follows a send.
  EXPECT_TRUE(FakeChannelService::wait_until([&] {
    events.collect();
    return batches() >= 3 && events.replacements >= 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop_tailing();
  events.collect();
  EXPECT_GE(events.replacements, 1);
  EXPECT_LE(events.replacements, batches() + 1);
  EXPECT_LE(events.opens, events.replacements + 1);
  const auto last = platform::rfc3339::parse(lines.back().first).value();
  EXPECT_EQ(stored_position(name_), position_for(last.unix_nanos().value()));
  EXPECT_EQ(shipped(), expected(lines));
}

}  // namespace
}  // namespace velmora::channel_test

namespace velmora::channel_test {
namespace {

// Every deployment and every container start or stop cancels the tailing tasks. The position
// stored then is that of the last line that went out: lines read and waiting in the batch have
// not, and a position past them would skip them at the next start.
TEST_F(TailingTest, CancelledWithABatchQueuedStoresTheLastLineSent) {
  // Send pause 2 s, flush interval and quiet tick 4 s: the first 100 lines go out at once (a full
  // batch), the other 50 are read after the pause and wait in the batch for the next tick.
  stop_after_the_first_full_batch(
      "i=1; while [ $i -le 150 ]; do echo \"line $i\"; [ $i -eq 100 ] && sleep 0.01; i=$((i+1)); done; sleep 1000", 150,
      4.0, std::chrono::seconds(4));
}

// A stop that comes while a batch is going out: frames that reached the service count as sent,
// so the position saved is that of the batch's last line, not of the batch before it.
TEST_F(TailingTest, StoppedWhileABatchGoesOutStoresItsLastLine) {
  ASSERT_TRUE(parts::program_logs::LogPositions{}.save(name_));  // opening the log writes nothing
  // The pause after a batch's frames is 1 s, the pause after a batch 50 s, and the flush interval
  // 100 s: the 100 lines go out as one full batch and the stop lands in the pause after its frames.
  stop_after_the_first_full_batch("i=1; while [ $i -le 100 ]; do echo \"line $i\"; i=$((i+1)); done; sleep 1000", 100,
                                  100.0, std::chrono::milliseconds(0));
}

// The keep-alive freezes the position (refresh_tailing) while the tailing is saving it: the
// tailing's save, working from the record it read before, must not undo the freeze.
TEST_F(TailingTest, RefreshSetWhileASaveIsInFlightIsKept) {
  grant_channel();
  ASSERT_TRUE(parts::program_logs::LogPositions{}.save(name_));  // opening the log writes nothing
  start_container("i=1; while true; do echo \"line $i\"; i=$((i+1)); usleep 20000; done");
  fsync_gate.arm(dir_ / "positions");
  start_tailing();
  // The first save of a position is held at its flush to disk.
  ASSERT_TRUE(fsync_gate.wait_holding(std::chrono::seconds(30)));
  set_pings(1);
  auto keep_alive = asio::co_spawn(rt_.context(), channel_manager::ChannelManager::keep_alive_pass(manager_->sockets),
                                   asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fsync_gate.release();
  ASSERT_EQ(keep_alive.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  keep_alive.get();
  auto record = stored_record(name_);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->refresh_tailing);
  ASSERT_TRUE(record->last_position.contains(name_));
  const auto frozen_at = record->last_position.at(name_);

  // Frozen: the position stays where it is while lines go on, also when the tailing stops.
  const auto sent = service_.texts("/logs").size();
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return service_.texts("/logs").size() > sent + 10; }));
  stop_tailing();
  record = stored_record(name_);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->refresh_tailing);
  EXPECT_EQ(record->last_position.at(name_), frozen_at);
}

// A freeze of the position left from before the tailing began (a channel that stopped answering
// and was replaced since, an agent restarted meanwhile) does not outlive it: the tailing sends
// everything after the frozen position again, and the position moves on with what it sends.
TEST_F(TailingTest, FreezeLeftFromBeforeTheTailingIsLiftedByIt) {
  grant_channel();
  start_container("i=1; while [ $i -le 20 ]; do echo \"line $i\"; i=$((i+1)); done; sleep 1000");
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return engine_lines().size() == 20; }));
  const auto lines = engine_lines();
  parts::program_logs::LogPositions frozen;
  frozen.set_position(name_, {"1000000"});
  frozen.refresh_tailing = true;
  ASSERT_TRUE(frozen.save(name_));
  start_tailing();
  ASSERT_TRUE(
      FakeChannelService::wait_until([&] { return service_.texts("/logs").size() >= 20; }, std::chrono::seconds(30)));
  EXPECT_EQ(shipped(), expected(lines));
  const std::string last = position_for(expected({lines.back()})[0].created_at);
  EXPECT_TRUE(FakeChannelService::wait_until([&] { return stored_position(name_) == last; }, std::chrono::seconds(30)))
      << "stored: " << stored_position(name_).value_or("none");
}

// On the device's flash storage every save is a file replacement with two flushes to disk. Over
// a minute of a line a second, the position is saved at most once in ten seconds, and once when
// the tailing stops, where it names the last line that went out.
TEST_F(TailingTest, PositionIsSavedAtMostOnceInTenSecondsWhileLinesFlow) {
  const auto positions = dir_ / "positions";
  ASSERT_TRUE(parts::program_logs::LogPositions{}.save(name_));  // opening the log writes nothing
  FileEvents events(positions, name_ + ".json");
  ASSERT_TRUE(events.ok());
  grant_channel();
  const auto second =
      std::chrono::duration_cast<std::chrono::microseconds>(platform::timing::scaled(std::chrono::seconds(1)));
  start_container("i=1; while true; do echo \"line $i\"; i=$((i+1)); usleep " + std::to_string(second.count()) +
                  "; done");
  events.reset();
  start_tailing();
  std::this_thread::sleep_for(platform::timing::scaled(std::chrono::minutes(1)));
  stop_tailing();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last frames reach the service
  events.collect();
  EXPECT_LE(events.replacements, 7);
  EXPECT_GE(events.replacements, 2);
  const auto sent = shipped();
  ASSERT_GE(sent.size(), 20u);
  EXPECT_EQ(stored_position(name_), position_for(sent.back().created_at));
}

// A log that goes quiet right after a batch went out, while the tailing goes on: the position of
// that batch is still saved once the save is due, not left for a restart to find missing.
TEST_F(TailingTest, QuietLogStillSavesThePositionOfItsLastBatch) {
  ASSERT_TRUE(parts::program_logs::LogPositions{}.save(name_));  // opening the log writes nothing
  grant_channel();
  start_container("i=1; while [ $i -le 30 ]; do echo \"line $i\"; i=$((i+1)); done; sleep 1000");
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return engine_lines().size() == 30; }));
  const auto lines = engine_lines();
  start_tailing();
  ASSERT_TRUE(
      FakeChannelService::wait_until([&] { return service_.texts("/logs").size() >= 30; }, std::chrono::seconds(30)));
  const std::string last = position_for(expected({lines.back()})[0].created_at);
  EXPECT_TRUE(FakeChannelService::wait_until([&] { return stored_position(name_) == last; }, std::chrono::seconds(30)))
      << "stored: " << stored_position(name_).value_or("none");
  EXPECT_EQ(shipped(), expected(lines));
}

}  // namespace
}  // namespace velmora::channel_test
