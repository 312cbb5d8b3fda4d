// Every line a program prints reaches its channel at least once, through the faults that can
// make the log shipping skip lines: a batch that does not go out, a container started by
// command, a program list the cloud does not give at first, a stored position the clock has not
// reached, a pong that comes late before the agent is killed. A ledger holds the container's
// log as the engine keeps it (`docker logs --timestamps`) against what the channel service
// received, line by line.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "parts/durations.hpp"
#include "platform/encoding.hpp"
#include "platform/rfc3339.hpp"
#include "tests/e2e/cloud_side.hpp"
#include "tests/e2e/device.hpp"
#include "tests/e2e/engine.hpp"

namespace velmora::e2e {
namespace {

using fakes::CloudAnswer;
namespace durations = parts::durations;

// Prints "boot" on both streams as it starts, then numbered lines on both streams every
// 50 ms; the count lives in the container's file system, so a restarted program goes on from
// where it was. It ends at once on SIGTERM.
constexpr const char* PROGRAM =
    "trap exit TERM; echo boot; echo boot-err >&2; n=$(cat /n 2>/dev/null || echo 0); "
    "while true; do n=$((n+1)); echo out $n; echo err $n >&2; echo $n > /n; sleep 0.05; done";

// One line of the program's log: its time in nanoseconds and its text without the line break.
using Line = std::pair<long long, std::string>;

std::string without_break(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class DeliveryLedger;

struct LedgerCase {
  std::string name;
  // Before the agent's first start: the cloud's answers and the device's files.
  std::function<void(DeliveryLedger&)> prepare;
  // The fault, while the agent ships the program's lines.
  std::function<void(DeliveryLedger&)> fault;
};

void PrintTo(const LedgerCase& c, std::ostream* os) { *os << c.name; }

class DeliveryLedger : public ::testing::TestWithParam<LedgerCase> {
 public:
  void SetUp() override {
    if (auto why = device_unavailable()) GTEST_SKIP() << *why;
    program_ = unique_program_id();
    ASSERT_EQ(shell("docker run -d --restart always --name " + program_ + " tavrilo-test/busybox:latest sh -c '" +
                    PROGRAM + "' >/dev/null"),
              0);
    // Durations at a twentieth: a minute of the device's life in three seconds.
    device_.emplace(Device::Options{.time_scale = 0.05});
    cloud_.serve(*device_, {{program_, "Counter"}});
  }
  void TearDown() override {
    device_.reset();
    if (!program_.empty()) remove_container(program_);
  }

  Device& device() { return *device_; }
  CloudSide& cloud() { return cloud_; }
  const std::string& program() const { return program_; }
  std::string positions_file() const { return "/opt/tavrilo/programs/log_positions/" + program_ + ".json"; }

  // What the channel service received, in order.
  std::vector<Line> delivered() {
    std::vector<Line> out;
    for (const auto& text : cloud_.channels().texts(CloudSide::channel_path(program_))) {
      const Json frame = Json::parse(text, nullptr, false);
      if (!frame.is_object() || !frame.contains("payload")) continue;
      const auto payload = platform::encoding::base64_decode(frame["payload"].get<std::string>());
      if (!payload) continue;
      const Json line = Json::parse(*payload, nullptr, false);
      if (!line.is_object() || !line["createdAt"].is_number_integer()) continue;
      out.emplace_back(line["createdAt"].get<long long>(), without_break(line.value("body", "")));
    }
    return out;
  }

  // The program's log as the engine holds it, both streams.
  std::vector<Line> engine_log() const {
    std::string text;
    shell("docker logs --timestamps " + program_ + " 2>&1", &text);
    std::vector<Line> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const auto blank = line.find(' ');
      if (blank == std::string::npos) continue;
      const auto ns = platform::rfc3339::parse_unix_nanos(line.substr(0, blank));
      if (ns) out.emplace_back(*ns, line.substr(blank + 1));
    }
    return out;
  }

  // Waits until the channel has `n` more lines than `from` had.
  bool wait_delivered(std::size_t n, std::size_t from = 0, std::chrono::milliseconds timeout = 30s) {
    return eventually([&] { return delivered().size() >= from + n; }, timeout);
  }

  void start_online() {
    device_->start();
    ASSERT_TRUE(eventually([&] { return cloud_.command_link_open(); }, 30s)) << device_->log();
  }

  // A failure of the channel begins: what went out since may be sent again from where the
  // position stood before it, however long the failure lasts.
  void channel_fails() {
    for (const auto& l : delivered()) failed_after_ns_ = std::max(failed_after_ns_.value_or(0), l.first);
  }

  // Lines timed before `t` are not owed.
  void owed_from(std::chrono::system_clock::time_point t) {
    owed_from_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) const {
    return device_->scaled(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  }
  // How far back of the newest line delivered a restart may go on: the backtrack of the stored
  // position, plus the time the position may wait to be saved and one batch, plus room for a
  // busy machine.
  std::chrono::nanoseconds promise() const {
    return scaled(durations::LOG_RESUME_BACKTRACK) + scaled(durations::LOG_POSITION_SAVE_INTERVAL) +
           scaled(durations::LOG_FLUSH_INTERVAL) + 2s;
  }

  // Kills the agent, then checks the position it leaves: a restart goes on from there, so it
  // must lie within the promise of the newest line that went out, and never past it.
  void kill_and_check_position() {
    device_->kill();
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& c : cloud_.channels().connections(CloudSide::channel_path(program_)))
            if (c.open) return false;
          return true;
        },
        10s));
    const auto before = delivered();
    ASSERT_FALSE(before.empty());
    long long newest = 0;
    for (const auto& l : before) newest = std::max(newest, l.first);
    const Json stored = Json::parse(device_->read(positions_file()), nullptr, false);
    ASSERT_TRUE(stored.is_object() && stored["last_position"].contains(program_)) << device_->read(positions_file());
    const long long position_ns = std::stoll(stored["last_position"][program_]["timestamp"].get<std::string>()) * 1000;
    EXPECT_LE(position_ns, newest - scaled(durations::LOG_RESUME_BACKTRACK).count());
    EXPECT_GE(position_ns, newest - promise().count())
        << "the restart would replay " << (newest - position_ns) / 1'000'000 << " ms of lines";
  }

  // Every line the engine holds once the program has printed on for a while reaches the
  // channel; a line comes again only as a replay within the promise of the newest line delivered
  // before it (or before the channel failed).
  void check_ledger() {
    std::this_thread::sleep_for(500ms);
    auto expected = engine_log();
    std::erase_if(expected, [&](const Line& l) { return l.first < owed_from_ns_; });
    ASSERT_GT(expected.size(), 40u);
    std::map<Line, int> seen;
    auto missing = [&] {
      seen.clear();
      for (const auto& l : delivered()) ++seen[l];
      std::vector<Line> out;
      for (const auto& l : expected)
        if (!seen.contains(l)) out.push_back(l);
      return out;
    };
    eventually([&] { return missing().empty(); }, 30s);
    const auto lost = missing();
    std::string shown;
    for (std::size_t i = 0; i < lost.size() && i < 10; ++i) {
      shown += "\n  " + platform::rfc3339::format_nanos(lost[i].first) + " " + lost[i].second;
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << expected.size() << " lines never arrived:" << shown;

    std::map<Line, int> count;
    long long newest = 0;
    std::size_t repeated = 0;
    for (const auto& l : delivered()) {
      if (count[l]++ > 0) {
        ++repeated;
        const long long base = failed_after_ns_ ? std::min(newest, *failed_after_ns_) : newest;
        EXPECT_GE(l.first, base - promise().count())
            << "sent again from " << (base - l.first) / 1'000'000 << " ms before the newest line: " << l.second;
      }
      newest = std::max(newest, l.first);
    }
    std::cout << "[ ledger ] " << expected.size() << " lines, " << repeated << " sent again\n";
  }

 private:
  std::string program_;
  long long owed_from_ns_ = 0;
  std::optional<long long> failed_after_ns_;
  CloudSide cloud_;
  std::optional<Device> device_;
};

const std::vector<LedgerCase> CASES = {
    {"RefusedBatchThenReopenedChannelThenContainerRestart", nullptr,
     [](DeliveryLedger& t) {
       // A deployment keeps the command link busy for a while (its bundle comes slowly and then
       // not at all), so the program-logs task is not restarted meanwhile. During it, the
       // channel's connection ends and new ones are refused: batches fail or find no channel.
       // Then the channel is opened again, later batches go out, and the engine restarts the
       // container, which reopens its log inside the same tailing task.
       ASSERT_TRUE(t.wait_delivered(20));
       auto slow = CloudAnswer::json("{}", 404);
       slow.delay = t.device().scaled(100s);
       t.cloud().api().set_answer("GET", "/bundles/slow.zip", slow);
       t.cloud().publish_command("deploy:advise",
                                 Json{{"deviceName", "Ledger"},
                                      {"buildId", "ledger-1"},
                                      {"registry", {{"host", "127.0.0.1:1"}, {"username", "u"}, {"password", "p"}}},
                                      {"program",
                                       {{"id", t.program()},
                                        {"name", "Counter"},
                                        {"bundleUrl", t.cloud().api().base_url() + "/bundles/slow.zip"},
                                        {"imageName", "x"}}},
                                      {"accessibility", {{"isVisibleOnDeviceAppScreen", false}}}});
       ASSERT_TRUE(eventually([&] { return !t.cloud().requests_to("GET", "/bundles/slow.zip").empty(); }, 30s));
       auto& channels = t.cloud().channels();
       const std::string path = CloudSide::channel_path(t.program());
       const auto connections = channels.connections(path).size();
       t.channel_fails();
       channels.refuse_connections(503);
       channels.drop();
       std::this_thread::sleep_for(t.device().scaled(6s));
       channels.refuse_connections(0);
       ASSERT_TRUE(eventually([&] { return channels.connections(path).size() > connections; }, 30s));
       ASSERT_TRUE(t.wait_delivered(20, t.delivered().size()));
       ASSERT_EQ(shell("docker restart -t 0 " + t.program() + " >/dev/null"), 0);
       // The deployment ends; the program-logs task is restarted then.
       ASSERT_TRUE(eventually(
           [&] { return !t.cloud().requests_to("POST", "/agent/authenticated/builds/set-status/failed").empty(); },
           60s));
       ASSERT_TRUE(t.wait_delivered(40, t.delivered().size()));
     }},
    {"StoppedContainerStartedByCommandPrintsAtOnce", nullptr,
     [](DeliveryLedger& t) {
       const Json id = {{"programId", t.program()}};
       const std::string stop = t.cloud().publish_command("request:stop-program", id);
       ASSERT_TRUE(eventually([&] { return t.cloud().acked(stop); }, 30s));
       std::this_thread::sleep_for(t.device().scaled(10s));
       // What the stopped run printed and did not ship before the start is skipped.
       t.owed_from(std::chrono::system_clock::now());
       const std::string start = t.cloud().publish_command("request:start-program", id);
       ASSERT_TRUE(eventually([&] { return t.cloud().acked(start); }, 30s));
       ASSERT_TRUE(t.wait_delivered(40, t.delivered().size()));
     }},
    {"ProgramListFailsForTheFirst15Seconds",
     [](DeliveryLedger& t) {
       t.cloud().api().set_answer("GET", "/agent/authenticated/programs", CloudAnswer::json("{}", 503));
     },
     [](DeliveryLedger& t) {
       std::this_thread::sleep_for(t.device().scaled(15s));
       t.cloud().set_programs({{t.program(), "Counter"}});
       ASSERT_TRUE(t.wait_delivered(40));
     }},
    {"PositionOneDayInTheFuture",
     [](DeliveryLedger& t) {
       const auto tomorrow = std::chrono::system_clock::now() + std::chrono::hours(24);
       const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(tomorrow.time_since_epoch()).count();
       t.device().write(
           t.positions_file(),
           Json{{"last_position", {{t.program(), {{"timestamp", std::to_string(micros)}}}}}, {"refresh_tailing", false}}
               .dump());
     },
     [](DeliveryLedger& t) {
       ASSERT_TRUE(t.wait_delivered(40));
       // The position was not trusted, and the agent said so, naming the program.
       std::istringstream log(t.device().log());
       bool warned = false;
       for (std::string line; std::getline(log, line);) {
         warned = warned || (line.find("WARN: ") != std::string::npos && line.find(t.program()) != std::string::npos);
       }
       EXPECT_TRUE(warned);
     }},
    {"LatePongThenKill", nullptr,
     [](DeliveryLedger& t) {
       // The channel service stops reading until the keep-alive has frozen the position, then
       // answers the pings it missed. A little later the agent is killed.
       ASSERT_TRUE(t.wait_delivered(20));
       auto& channels = t.cloud().channels();
       channels.stall(true);
       const bool frozen = eventually(
           [&] { return t.device().read(t.positions_file()).find("\"refresh_tailing\":true") != std::string::npos; },
           10s);
       channels.stall(false);
       ASSERT_TRUE(frozen) << t.device().read(t.positions_file());
       std::this_thread::sleep_for(t.device().scaled(40s));
       t.kill_and_check_position();
       const auto before = t.delivered().size();
       t.start_online();
       ASSERT_TRUE(t.wait_delivered(40, before));
     }},
};

TEST_P(DeliveryLedger, EveryLineArrivesAtLeastOnce) {
  const LedgerCase& c = GetParam();
  if (c.prepare) c.prepare(*this);
  start_online();
  if (HasFatalFailure()) return;
  c.fault(*this);
  if (HasFatalFailure()) return;
  check_ledger();
}

INSTANTIATE_TEST_SUITE_P(Faults, DeliveryLedger, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<LedgerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::e2e
