// A deployment by command and the program's logs, with the agent running as a device runs it
// against the real engine, a registry that wants credentials and the cloud's stand-ins.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "parts/durations.hpp"
#include "platform/encoding.hpp"
#include "platform/rfc3339.hpp"
#include "tests/e2e/cloud_side.hpp"
#include "tests/e2e/device.hpp"
#include "tests/e2e/engine.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace velmora::e2e {
namespace {

using fakes::CloudAnswer;

constexpr const char* REPORT_STATUS = "/agent/authenticated/programs/report-status";

// The bundle's entries: one per compression method a bundle may use (zip method numbers).
struct BundleEntry {
  std::string name;
  int method;
  std::string text;
};
const std::vector<BundleEntry> BUNDLE = {
    {"stored.txt", 0, "kept as it is\n"},
    {"deflated.txt", 8, std::string(40, 'd') + "\nsecond line of the deflated entry\n"},
    {"conf/bzip2.txt", 12, "threshold=7\n" + std::string(60, 'b') + "\n"},
    {"zstd.txt", 93, "zstandard " + std::string(80, 'z') + "\n"},
};

// Writes the bundle entry by entry (Python's zipfile has no zstd; the zstd tool compresses).
constexpr const char* ZIP_WRITER = R"PY(
import bz2, json, struct, subprocess, sys, zlib
out, central = bytearray(), bytearray()
entries = json.load(open(sys.argv[1]))
for e in entries:
    name, method, plain = e["name"].encode(), e["method"], e["text"].encode()
    if method == 0: data, version = plain, 20
    elif method == 8:
        c = zlib.compressobj(9, zlib.DEFLATED, -15); data, version = c.compress(plain) + c.flush(), 20
    elif method == 12: data, version = bz2.compress(plain), 46
    else: data, version = subprocess.run(["zstd", "-q", "-c"], input=plain, capture_output=True, check=True).stdout, 63
    crc, offset = zlib.crc32(plain), len(out)
    out += struct.pack("<IHHHHHIIIHH", 0x04034b50, version, 0, method, 0, 0x21, crc, len(data), len(plain), len(name), 0)
    out += name + data
    central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x031e, version, 0, method, 0, 0x21, crc,
                           len(data), len(plain), len(name), 0, 0, 0, 0, 0o100644 << 16, offset)
    central += name
eocd = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries), len(central), len(out), 0)
open(sys.argv[2], "wb").write(bytes(out + central + eocd))
)PY";

std::string make_bundle(const fs::path& dir) {
  Json layout = Json::array();
  for (const auto& e : BUNDLE) layout.push_back({{"name", e.name}, {"method", e.method}, {"text", e.text}});
  std::ofstream(dir / "layout.json") << layout.dump();
  std::ofstream(dir / "zipwriter.py") << ZIP_WRITER;
  const fs::path zip = dir / "bundle.zip";
  if (shell("python3 '" + (dir / "zipwriter.py").string() + "' '" + (dir / "layout.json").string() + "' '" +
            zip.string() + "'") != 0)
    return {};
  std::ifstream in(zip, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One program-log line as the channel service received it.
struct ShippedLine {
  std::string body;
  long long created_at_ns = 0;
};

std::vector<ShippedLine> shipped(const std::vector<std::string>& frames) {
  std::vector<ShippedLine> out;
  for (const auto& f : frames) {
    const Json frame = Json::parse(f, nullptr, false);
    if (!frame.is_object() || !frame.contains("payload")) continue;
    auto payload = platform::encoding::base64_decode(frame["payload"].get<std::string>());
    if (!payload) continue;
    const Json line = Json::parse(*payload, nullptr, false);
    if (!line.is_object()) continue;
    out.push_back({line.value("body", ""), line.value("createdAt", 0LL)});
  }
  return out;
}

// The counter's number in a line "line N", or 0.
long counter_of(const std::string& body) { return body.rfind("line ", 0) == 0 ? std::atol(body.c_str() + 5) : 0; }

class Deployments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (device_unavailable()) return;
    registry_ = new Registry();
  }
  static void TearDownTestSuite() {
    delete registry_;
    registry_ = nullptr;
  }

  void SetUp() override {
    if (auto why = device_unavailable()) GTEST_SKIP() << *why;
    if (registry_->unavailable()) GTEST_SKIP() << *registry_->unavailable();
    program_ = unique_program_id();
    device_.emplace();
    cloud_.serve(*device_, {{program_, "Counter"}});
  }

  void TearDown() override {
    if (program_.empty()) return;
    device_.reset();
    remove_container(program_);
    remove_bind_source(program_);
  }

  // Starts the agent and waits until its command link is subscribed.
  void start_online() {
    device_->start();
    ASSERT_TRUE(eventually([&] { return cloud_.command_link_open(); }, 30s)) << device_->log();
  }

  bool acked(const std::string& message_id) { return cloud_.acked(message_id); }

  Json manifest(const std::string& build_id) {
    return {{"deviceName", "E2E Box 3"},
            {"buildId", build_id},
            {"registry", {{"host", registry_->host()}, {"username", REGISTRY_USER}, {"password", REGISTRY_PASSWORD}}},
            {"program",
             {{"id", program_},
              {"name", "Counter"},
              {"bundleUrl", cloud_.api().base_url() + "/bundles/" + program_ + ".zip"},
              {"imageName", Registry::COUNTER}}},
            {"accessibility",
             {{"isVisibleOnDeviceAppScreen", true},
              {"deviceScreenAppUrl", "http://device.local:8080/"},
              {"appIcon", "counter.png"}}}};
  }

  std::vector<std::string> build_log(const std::string& build_id) { return cloud_.build_log(build_id); }

  bool running() {
    const Json c = inspect_container(program_);
    return c.is_object() && c["State"]["Running"].get<bool>();
  }

  static inline Registry* registry_ = nullptr;
  std::string program_;
  CloudSide cloud_;
  std::optional<Device> device_;
};

TEST_F(Deployments, DeploymentByCommandThenProgramControl) {
  Device& device = *device_;
  const std::string bundle = make_bundle(fs::temp_directory_path());
  ASSERT_FALSE(bundle.empty());
  cloud_.api().set_answer("GET", "/bundles/" + program_ + ".zip", CloudAnswer{200, {}, bundle});
  start_online();

  const std::string deploy = cloud_.publish_command("deploy:advise", manifest("build-e2e-1"));
  // The command is acknowledged only once the deployment has ended: whenever the ack is seen,
  // the build must already be marked completed.
  bool acked_early = false;
  ASSERT_TRUE(eventually(
      [&] {
        const bool ack = acked(deploy);
        const bool completed = !cloud_.requests_to("POST", "/agent/authenticated/builds/set-status/completed").empty();
        acked_early = acked_early || (ack && !completed);
        return ack;
      },
      90s))
      << device.log();
  EXPECT_FALSE(acked_early);

  // The engine: the program's container runs the registry's image with its app labels.
  const Json c = inspect_container(program_);
  ASSERT_TRUE(c.is_object()) << device.log();
  EXPECT_EQ(c["Config"]["Image"], registry_->host() + "/" + Registry::COUNTER);
  EXPECT_EQ(c["Config"]["Labels"], (Json{{"tvx.app.appName", "Counter"},
                                         {"tvx.app.appUrl", "http://device.local:8080/"},
                                         {"tvx.app.appIcon", "counter.png"},
                                         {"tvx.app.isVisible", "true"}}));
  EXPECT_TRUE(c["HostConfig"]["Privileged"].get<bool>());
  EXPECT_EQ(c["HostConfig"]["Binds"], Json::array({"/opt/tavrilo/programs/" + program_ + ":/usr/src/app:rw"}));
  EXPECT_TRUE(running());

  // The device: every entry of the bundle unpacked, whatever its compression.
  for (const auto& e : BUNDLE) {
    EXPECT_EQ(device.read("/opt/tavrilo/programs/" + program_ + "/" + e.name), e.text) << e.name;
  }
  EXPECT_EQ(device.config_value("device_name"), "E2E Box 3") << device.config();

  // The cloud: the build's lines in order, then the completed status; the registry password
  // reached no log line.
  const std::vector<std::string> lines = build_log("build-e2e-1");
  const std::vector<std::string> expected = {
      "[Agent] Received deployment request. Agent version is 1.0.24.",
      "[Agent] Pulling down image from Tavrilo's servers. This may take some time depending on their size.",
      "[Agent] Stopping existing program, if required.",
      "[Agent] Starting container " + c["Id"].get<std::string>() + " on device.",
      "[Agent] Done.",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(device.log().find(REGISTRY_PASSWORD), std::string::npos);

  // The program's channel got the deployment marker, then the program's own lines.
  ASSERT_TRUE(eventually(
      [&] {
        const auto got = shipped(cloud_.channels().texts(CloudSide::channel_path(program_)));
        return std::any_of(got.begin(), got.end(), [](const ShippedLine& l) { return l.body.find("line ") == 0; });
      },
      30s))
      << device.log();
  const auto got = shipped(cloud_.channels().texts(CloudSide::channel_path(program_)));
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.front().body.find("########### Deployment ID build-e2e-1 Deployed #############"), std::string::npos)
      << got.front().body;

  // The local page lists the app under the stored device name.
  const auto apps = device.get("/apps", 10s);
  ASSERT_TRUE(apps && apps->status == 200);
  const Json page = Json::parse(apps->body, nullptr, false);
  ASSERT_TRUE(page.is_object()) << apps->body;
  EXPECT_EQ(page["apps"]["deviceName"], "E2E Box 3");
  const Json app = {
      {"appIcon", "counter.png"}, {"appUrl", "http://device.local:8080/"}, {"isVisible", true}, {"name", "Counter"}};
  const auto& list = page["apps"]["list"];
  EXPECT_NE(std::find(list.begin(), list.end(), app), list.end()) << apps->body;

  // Program control, each command acknowledged after its effect on the engine.
  const Json id = {{"programId", program_}};
  const std::string stop = cloud_.publish_command("request:stop-program", id);
  ASSERT_TRUE(eventually([&] { return acked(stop); }, 60s)) << device.log();
  EXPECT_FALSE(running());
  const std::string start = cloud_.publish_command("request:start-program", id);
  ASSERT_TRUE(eventually([&] { return acked(start); }, 60s)) << device.log();
  EXPECT_TRUE(running());

  const std::size_t reports_before = cloud_.requests_to("POST", REPORT_STATUS).size();
  const std::string overview = cloud_.publish_command("request:program-overview");
  ASSERT_TRUE(eventually([&] { return acked(overview); }, 60s)) << device.log();
  const auto reports = cloud_.requests_to("POST", REPORT_STATUS);
  ASSERT_GT(reports.size(), reports_before);
  const Json report = Json::parse(reports.back().body, nullptr, false);
  ASSERT_TRUE(report.is_object() && report["programs"].size() == 1) << reports.back().body;
  EXPECT_EQ(report["programs"][0]["id"], program_);
  EXPECT_EQ(report["programs"][0]["name"], "Counter");
  EXPECT_EQ(report["programs"][0]["state"], "running");
  EXPECT_TRUE(report["programs"][0]["createdAt"].is_number_integer());

  // Removal: the container goes, and the command is never acknowledged.
  const std::string remove = cloud_.publish_command("request:remove-program", id);
  ASSERT_TRUE(eventually([&] { return !inspect_container(program_).is_object(); }, 60s)) << device.log();
  const std::string after = cloud_.publish_command("request:program-overview");
  ASSERT_TRUE(eventually([&] { return acked(after); }, 60s)) << device.log();
  EXPECT_FALSE(acked(remove));
}

// The program's directory stays the old program's, whole: a deployment whose image cannot be
// pulled leaves it as it was, the same directory (held open here as a container's bind mount
// holds it) included; a deployment killed between the two renames of its swap (as where the file
// system cannot exchange two directories) leaves it missing, and the next start puts it back.
TEST_F(Deployments, AFailedPullOrAKillInsideTheSwapLeavesTheOldProgram) {
  Device& device = *device_;
  const std::string bundle = make_bundle(fs::temp_directory_path());
  ASSERT_FALSE(bundle.empty());
  cloud_.api().set_answer("GET", "/bundles/" + program_ + ".zip", CloudAnswer{200, {}, bundle});
  const std::string dir = "/opt/tavrilo/programs/" + program_;
  for (int i = 0; i < 3; ++i) device.write(dir + "/running" + std::to_string(i) + ".txt", "v1 " + std::to_string(i));
  const auto before = testing::tree_snapshot(device.path(dir));
  const int held = ::open(device.path(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct stat held_stat {};
  ASSERT_EQ(::fstat(held, &held_stat), 0);
  auto expect_old_program = [&](bool same_directory) {
    struct stat now {};
    ASSERT_EQ(::stat(device.path(dir).c_str(), &now), 0);
    EXPECT_EQ(now.st_ino == held_stat.st_ino, same_directory);
    EXPECT_EQ(testing::tree_snapshot(device.path(dir)), before);
    for (const auto& e : fs::directory_iterator(device.path("/opt/tavrilo/programs"))) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
  };
  device.set_env("TAVRILO_SWAP_KILL_AT", "moved aside");
  device.set_env("TAVRILO_SWAP_WITHOUT_EXCHANGE", "1");
  start_online();

  Json unpullable = manifest("build-e2e-pull");
  unpullable["program"]["imageName"] = "tavrilo/missing:1";
  const std::string failed = cloud_.publish_command("deploy:advise", unpullable);
  ASSERT_TRUE(eventually([&] { return acked(failed); }, 60s)) << device.log();
  const auto lines = build_log("build-e2e-pull");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[Agent] Deployment failed. Could not perform image pull step successfully.");
  expect_old_program(true);
  EXPECT_EQ(testing::tree_snapshot(fs::path("/proc/self/fd") / std::to_string(held)), before);
  ::close(held);

  cloud_.publish_command("deploy:advise", manifest("build-e2e-kill"));
  ASSERT_TRUE(eventually([&] { return !device.running(); }, 60s)) << device.log_tail();
  EXPECT_FALSE(device.exists(dir)) << "the agent did not end between the two renames";
  device.set_env("TAVRILO_SWAP_KILL_AT", "");
  device.set_env("TAVRILO_SWAP_WITHOUT_EXCHANGE", "");
  const std::size_t mark = device.log_size();
  device.start();
  ASSERT_TRUE(device.wait_log("Put back the directory of program " + program_, 30s, mark)) << device.log_tail();
  expect_old_program(true);
}

TEST_F(Deployments, LogsReachTheChannelOnceAndInOrderAcrossAKill) {
  Device& device = *device_;
  ASSERT_FALSE(counter_image().empty());
  ASSERT_EQ(shell("docker run -d --name " + program_ + " " + counter_image() + " >/dev/null"), 0);
  const std::string path = CloudSide::channel_path(program_);
  const std::string positions = "/opt/tavrilo/programs/log_positions/" + program_ + ".json";
  start_online();

  // Every line once, in order, from the first.
  auto lines = [&] { return shipped(cloud_.channels().texts(path)); };
  ASSERT_TRUE(eventually([&] { return lines().size() >= 40; }, 60s)) << device.log();
  auto expect_consecutive = [](const std::vector<ShippedLine>& got, long first) {
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(counter_of(got[i].body), first + static_cast<long>(i)) << "at " << i << ": " << got[i].body;
    }
  };
  expect_consecutive(lines(), 1);

  // Killed while shipping: the stored position is what the next start resumes from.
  device.kill();
  // What the killed agent had sent is all in once the service has seen its connection end.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& c : cloud_.channels().connections(path))
          if (c.open) return false;
        return true;
      },
      10s));
  const std::vector<ShippedLine> before = lines();
  const Json stored = Json::parse(device.read(positions), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << device.read(positions);
  const long long position_us = std::stoll(stored["last_position"][program_]["timestamp"].get<std::string>());
  const long long last_before_ns = before.back().created_at_ns;
  // The position is stored the resume backtrack before the last line of a sent batch, at most
  // once in the save interval: it trails the last line shipped by the backtrack, plus at most the
  // save interval and one batch, plus room for a busy machine (and never passes it).
  auto scaled_ms = [&](auto d) { return device.scaled(std::chrono::duration_cast<std::chrono::milliseconds>(d)); };
  const long long backtrack_ns = std::chrono::nanoseconds(scaled_ms(parts::durations::LOG_RESUME_BACKTRACK)).count();
  const auto unwritten = scaled_ms(parts::durations::LOG_POSITION_SAVE_INTERVAL) +
                         scaled_ms(parts::durations::LOG_FLUSH_INTERVAL) + 1000ms;
  const long long replay_ns = backtrack_ns + std::chrono::nanoseconds(unwritten).count();
  EXPECT_LE(position_us * 1000, last_before_ns - backtrack_ns);
  EXPECT_GE(position_us * 1000, last_before_ns - replay_ns);

  const std::size_t mark = before.size();
  device.start();
  const long last = counter_of(before.back().body);
  ASSERT_TRUE(eventually(
      [&] {
        const auto all = lines();
        return all.size() > mark && counter_of(all.back().body) > last + 20;
      },
      60s))
      << device.log();
  const std::vector<ShippedLine> all = lines();
  const std::vector<ShippedLine> after(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  // Nothing lost: the restart goes on at or before the line after the last one shipped, and
  // ships consecutively from there.
  const long first_after = counter_of(after.front().body);
  EXPECT_GE(first_after, 1);
  EXPECT_LE(first_after, last + 1);
  expect_consecutive(after, first_after);
  // What is shipped again is exactly what came after the stored position: later than it, and
  // within the bound above of the last line shipped before the kill.
  for (const auto& l : after) {
    if (counter_of(l.body) > last) break;
    EXPECT_GT(l.created_at_ns, position_us * 1000) << l.body;
    EXPECT_GE(l.created_at_ns, last_before_ns - replay_ns) << l.body;
  }
  if (first_after > 1) {
    EXPECT_LE(before[static_cast<std::size_t>(first_after - 2)].created_at_ns, position_us * 1000);
  }
}

}  // namespace
}  // namespace velmora::e2e
