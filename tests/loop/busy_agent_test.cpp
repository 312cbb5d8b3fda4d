// Nothing waits on the agent's event loop. The built agent runs as a device runs it, against
// the cloud's stand-ins, the Docker engine and a registry, with every fsync slowed to 300 ms and
// the look-up of one domain's names slowed to 8 s (preloaded shims), and with a probe on its
// event loop that records how late the loop runs. Meanwhile it goes through its busy paths one
// after the other, each a phase of the test: start-up and login, a deployment of a 40 MB bundle
// (with a new device name written to the configuration), programs stopped and started while
// their logs ship (and messages arrive on their channels), a remote-shell session opened and
// closed, and relayed requests to slow and fast names; its local page is polled all along.
// A phase fails when the loop was held up more than 100 ms in it (its lateness, but for time
// the loop thread spent waiting for a processor), or when the page's "/" took more than 500 ms;
// the relay fails when the request to a fast name waited for the look-ups of slow ones.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "tests/e2e/cloud_side.hpp"
#include "tests/e2e/device.hpp"
#include "tests/e2e/engine.hpp"
#include "tests/e2e/tunnel_peers.hpp"
#include "tests/support/loop_lag.hpp"

namespace velmora::e2e {
namespace {

using fakes::CloudAnswer;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using testing::LoopStall;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers make the agent's own work on the loop (allocation, TLS, copies) several times
// slower, the more so on a loaded machine; the waits this test is after still pass these bounds:
// a durable write flushes twice (600 ms here), a look-up takes 8 s, unpacking takes seconds.
constexpr auto LOOP_BOUND = 400ms;
constexpr auto PAGE_BOUND = 1000ms;
#else
constexpr auto LOOP_BOUND = 100ms;
constexpr auto PAGE_BOUND = 500ms;
#endif
constexpr auto SLOW_FSYNC = 300ms;
constexpr auto SLOW_LOOKUP = 8s;
constexpr const char* SLOW_DOMAIN = ".slow.test";
// Where the agent's probe writes, inside the device.
constexpr const char* LAG_FILE = "/run/loop-lag.txt";
constexpr const char* ADD_LOG = "/agent/authenticated/builds/add-log";

// ---- The bundle: entries of seeded random bytes, bzip2-compressed (as costly to decode as
// bzip2 gets), written as a zip archive. The same bytes on every run.

std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const unsigned char b : data) c = table[(c ^ b) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// `entries` entries "data/part-N.bin" of the same `entry_size` random bytes each.
std::string bzip2_bundle(int entries, std::size_t entry_size) {
  std::mt19937_64 random(20240611);
  std::string plain(entry_size, '\0');
  for (std::size_t i = 0; i < entry_size; i += 8) {
    const std::uint64_t v = random();
    for (std::size_t k = 0; k < 8 && i + k < entry_size; ++k) plain[i + k] = static_cast<char>(v >> (8 * k));
  }
  std::string packed(entry_size + entry_size / 100 + 600, '\0');
  auto packed_size = static_cast<unsigned int>(packed.size());
  if (BZ2_bzBuffToBuffCompress(packed.data(), &packed_size, plain.data(), static_cast<unsigned int>(plain.size()), 9, 0,
                               0) != BZ_OK) {
    return {};
  }
  packed.resize(packed_size);
  const std::uint32_t crc = crc32(plain);

  constexpr std::uint32_t BZIP2 = 12, NEEDS = 46, DOS_DATE = 0x21;
  std::string zip, central;
  for (int n = 0; n < entries; ++n) {
    const std::string name = "data/part-" + std::to_string(n) + ".bin";
    const auto offset = static_cast<std::uint32_t>(zip.size());
    put32(zip, 0x04034b50);
    for (std::uint32_t v : {NEEDS, 0u, BZIP2, 0u, DOS_DATE}) put16(zip, v);
    for (std::uint32_t v : {crc, packed_size, static_cast<std::uint32_t>(entry_size)}) put32(zip, v);
    put16(zip, static_cast<std::uint32_t>(name.size()));
    put16(zip, 0);
    zip += name;
    zip += packed;
    put32(central, 0x02014b50);
    for (std::uint32_t v : {0x031eu, NEEDS, 0u, BZIP2, 0u, DOS_DATE}) put16(central, v);
    for (std::uint32_t v : {crc, packed_size, static_cast<std::uint32_t>(entry_size)}) put32(central, v);
    for (std::uint32_t v : {static_cast<std::uint32_t>(name.size()), 0u, 0u, 0u, 0u}) put16(central, v);
    put32(central, 0100644u << 16);
    put32(central, offset);
    central += name;
  }
  const auto central_offset = static_cast<std::uint32_t>(zip.size());
  zip += central;
  put32(zip, 0x06054b50);
  for (std::uint32_t v : {0u, 0u, static_cast<std::uint32_t>(entries), static_cast<std::uint32_t>(entries)}) {
    put16(zip, v);
  }
  put32(zip, static_cast<std::uint32_t>(central.size()));
  put32(zip, central_offset);
  put16(zip, 0);
  return zip;
}

// ---- The phases: a timeline of named spans, each from its start to the next one's.

class Phases {
 public:
  explicit Phases(steady_clock::time_point origin) : origin_(origin) {}

  void begin(std::string name) {
    std::lock_guard lock(mutex_);
    list_.push_back({std::move(name), steady_clock::now()});
  }

  // Index of the phase running at `t` (the first one for earlier times).
  std::size_t at(steady_clock::time_point t) const {
    std::lock_guard lock(mutex_);
    std::size_t i = 0;
    while (i + 1 < list_.size() && list_[i + 1].start <= t) ++i;
    return i;
  }

  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& p : list_) out.push_back(p.name);
    return out;
  }

  // "+12.345 s": a time of the test, from the agent's start.
  std::string when(steady_clock::time_point t) const {
    std::ostringstream out;
    out << "+" << std::fixed;
    out.precision(3);
    out << std::chrono::duration<double>(t - origin_).count() << " s";
    return out.str();
  }

 private:
  struct Phase {
    std::string name;
    steady_clock::time_point start;
  };
  steady_clock::time_point origin_;
  mutable std::mutex mutex_;
  std::vector<Phase> list_;
};

long long ms(nanoseconds d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// ---- The local page, polled from a thread of its own for as long as it lives.

class PagePoller {
 public:
  struct Sample {
    steady_clock::time_point sent;
    nanoseconds took{0};
    bool answered = false;
  };

  explicit PagePoller(const Device& device) : thread_([this, &device] { run(device); }) {}
  ~PagePoller() {
    stop_ = true;
    thread_.join();
  }

  std::vector<Sample> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  void run(const Device& device) {
    while (!stop_) {
      const auto sent = steady_clock::now();
      const auto answer = device.get("/", 5s);
      const Sample s{sent, steady_clock::now() - sent, answer && answer->status == 200};
      {
        std::lock_guard lock(mutex_);
        samples_.push_back(s);
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
  std::thread thread_;
};

class BusyAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = device_unavailable()) GTEST_SKIP() << *why;
    registry_.emplace();
    if (registry_->unavailable()) GTEST_SKIP() << *registry_->unavailable();
    deployed_ = unique_program_id();
    second_ = unique_program_id();
    device_.emplace();
    cloud_.serve(*device_, {{deployed_, "Counter"}, {second_, "Second counter"}});
    Device& device = *device_;
    // Copied into the device: a build tree under /tmp is hidden by the device's own /tmp.
    for (const char* shim : {"slow_lookup", "slow_fsync"}) {
      const std::string name = "libtavrilo_" + std::string(shim) + ".so";
      const fs::path built = build_dir() / "tests" / "shims" / name;
      ASSERT_TRUE(fs::exists(built)) << built << " is not built";
      std::ifstream in(built, std::ios::binary);
      const fs::path installed = fs::path("/opt/test-shims") / name;
      device.write(installed, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
      shims_ += (shims_.empty() ? "" : ":") + installed.string();
    }
    device.set_env("LD_PRELOAD", shims_);
    device.set_env("TAVRILO_SLOW_FSYNC_MS", std::to_string(SLOW_FSYNC.count()));
    device.set_env("TAVRILO_SLOW_LOOKUP_SUFFIX", SLOW_DOMAIN);
    device.set_env("TAVRILO_SLOW_LOOKUP_MS", std::to_string(std::chrono::milliseconds(SLOW_LOOKUP).count()));
    device.set_env("TAVRILO_LOOP_LAG_FILE", LAG_FILE);
    // A sanitizer build of the agent: its runtime does not come first once the shims are
    // preloaded, which it must be told is fine.
    const char* asan = std::getenv("ASAN_OPTIONS");
    device.set_env("ASAN_OPTIONS", (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
    if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) device.set_env("UBSAN_OPTIONS", ubsan);
  }

  void TearDown() override {
    device_.reset();
    for (const auto& id : {deployed_, second_}) {
      if (id.empty()) continue;
      remove_container(id);
      remove_bind_source(id);
    }
  }

  bool acked(const std::string& message_id) const {
    const auto acks = cloud_.command_acks();
    return std::find(acks.begin(), acks.end(), message_id) != acks.end();
  }

  // Publishes a command and waits for its acknowledgement (which comes once it was handled).
  bool command(const std::string& type, const Json& data, milliseconds limit = 60s) {
    const std::string id = cloud_.publish_command(type, data);
    return eventually([&] { return acked(id); }, limit);
  }

  bool build_line_seen(const std::string& text) const {
    for (const auto& r : cloud_.requests_to("POST", ADD_LOG)) {
      if (r.body.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::size_t shipped(const std::string& program) {
    return cloud_.channels().texts(CloudSide::channel_path(program)).size();
  }

  bool subscribed(const std::string& topic) {
    for (const auto& c : cloud_.broker().consumers(topic)) {
      if (c.open) return true;
    }
    return false;
  }

  Json manifest(const std::string& build_id, const std::string& device_name) {
    return {{"deviceName", device_name},
            {"buildId", build_id},
            {"registry", {{"host", registry_->host()}, {"username", REGISTRY_USER}, {"password", REGISTRY_PASSWORD}}},
            {"program",
             {{"id", deployed_},
              {"name", "Counter"},
              {"bundleUrl", cloud_.api().base_url() + "/bundles/" + deployed_ + ".zip"},
              {"imageName", Registry::COUNTER}}},
            {"accessibility",
             {{"isVisibleOnDeviceAppScreen", true},
              {"deviceScreenAppUrl", "http://device.local:8080/"},
              {"appIcon", "counter.png"}}}};
  }

  std::optional<Registry> registry_;
  CloudSide cloud_;
  std::optional<Device> device_;
  std::string shims_;
  std::string deployed_, second_;
};

TEST_F(BusyAgent, TheEventLoopStaysOnTimeThroughEveryBusyPath) {
  Device& device = *device_;
  const std::string bundle = bzip2_bundle(10, 4u << 20);
  ASSERT_GT(bundle.size(), 40u << 20);
  cloud_.api().set_answer("GET", "/bundles/" + deployed_ + ".zip", CloudAnswer{200, {}, bundle});
  ASSERT_FALSE(counter_image().empty());
  ASSERT_EQ(shell("docker run -d --name " + second_ + " " + counter_image() + " >/dev/null"), 0);

  const auto origin = steady_clock::now();
  Phases phases(origin);
  std::optional<PagePoller> page;
  bool relayed = false;  // the fast name's request was sent
  bool fast_relay_answered = false;
  std::optional<nanoseconds> fast_relay_took;

  // Every step below keeps to its phase; a step that cannot go on ends the phases early (the
  // lateness seen until then is still checked).
  [&] {
    phases.begin("start-up and login (the Noise key pair written to the configuration)");
    device.start();
    // Polled from the moment it is served.
    ASSERT_TRUE(eventually(
        [&] {
          const auto first = device.get("/", 1s);
          return first && first->status == 200;
        },
        30s))
        << "the local page never answered";
    page.emplace(device);
    ASSERT_TRUE(eventually([&] { return subscribed(COMMAND_TOPIC) && subscribed(TERMINAL_REQUESTS); }, 30s))
        << "the agent did not come online";
    ASSERT_TRUE(eventually([&] { return shipped(second_) > 0; }, 30s)) << "the second program's logs never shipped";
    {
      std::string maps;
      std::ifstream in("/proc/" + std::to_string(device.pid()) + "/maps");
      maps.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      ASSERT_NE(maps.find("libtavrilo_slow_lookup.so"), std::string::npos) << "the look-up shim is not loaded";
      ASSERT_NE(maps.find("libtavrilo_slow_fsync.so"), std::string::npos) << "the fsync shim is not loaded";
    }

    phases.begin("deployment: programs fetched, device name written to the configuration, channels refreshed");
    const std::string deploy = cloud_.publish_command("deploy:advise", manifest("build-loop-1", "Loop Box 7"));
    ASSERT_TRUE(eventually([&] { return build_line_seen("Received deployment request"); }, 60s))
        << "the deployment did not begin";
    phases.begin("deployment: 40 MB bundle downloaded and extracted, beside the image pull");
    ASSERT_TRUE(eventually([&] { return build_line_seen("Stopping existing program"); }, 90s))
        << "the bundle and the image did not arrive";
    phases.begin("deployment: container created and started, its logs shipped");
    ASSERT_TRUE(eventually([&] { return acked(deploy); }, 60s)) << "the deployment did not end";
    ASSERT_TRUE(build_line_seen("[Agent] Done.")) << "the deployment failed";
    ASSERT_TRUE(eventually([&] { return shipped(deployed_) > 1; }, 30s)) << "the program's logs never shipped";
    EXPECT_EQ(device.config_value("device_name"), "Loop Box 7");
    EXPECT_EQ(device.read("/opt/tavrilo/programs/" + deployed_ + "/data/part-9.bin").size(), 4u << 20);

    phases.begin("programs stopped and started while their logs ship, messages on their channels");
    for (const auto& program : {second_, deployed_}) {
      const Json id = {{"programId", program}};
      ASSERT_TRUE(command("request:stop-program", id)) << "stopping " << program;
      ASSERT_TRUE(command("request:start-program", id)) << "starting " << program;
    }
    for (const auto& program : {second_, deployed_}) {
      const std::size_t before = shipped(program);
      ASSERT_TRUE(eventually([&] { return shipped(program) > before; }, 30s)) << program << "'s logs stopped";
    }
    // The channel service's own messages on the program channels are taken in too (a message
    // tells the agent that the channel is alive).
    for (const auto& program : {second_, deployed_}) {
      cloud_.channels().send_text_to_path(CloudSide::channel_path(program), "{}");
    }
    std::this_thread::sleep_for(1s);

    phases.begin("remote-shell session opened, used and closed");
    {
      const auto key = advertised_noise_key(cloud_);
      ASSERT_TRUE(key) << "no Noise key in the login";
      ShellClient client(cloud_.broker(), *key, 3);
      ASSERT_TRUE(client.handshake()) << "no terminal handshake";
      ASSERT_EQ(client.open("loop-1"), 0) << "the session did not open";
      client.send(edge_terminal::frame::AppFrameType::Data, "loop-1", bytes_of("echo loop-$((6*7))\n"));
      ASSERT_EQ(client.wait_output("loop-1", "(loop-42)"), "loop-42");
      client.send(edge_terminal::frame::AppFrameType::Close, "loop-1");
      std::this_thread::sleep_for(500ms);  // the session's end: its shell is ended and reaped
    }

    phases.begin("relayed requests: three to slow names, then one to a fast name");
    {
      EchoService service;
      ASSERT_TRUE(eventually([&] { return subscribed(STRELON_REQUESTS); }, 10s));
      auto relay = [&](const std::string& id, const std::string& host) {
        const Json request = {
            {"type", "request"},         {"request_id", id},
            {"guid", "g-" + id},         {"forward_url", "http://" + host + ":" + std::to_string(service.port()) + "/"},
            {"method", "get"},           {"path", "/" + id},
            {"headers", Json::object()}, {"body", nullptr}};
        cloud_.broker().publish(STRELON_REQUESTS, request.dump());
      };
      for (int n = 1; n <= 3; ++n) relay("slow-" + std::to_string(n), "relay-" + std::to_string(n) + SLOW_DOMAIN);
      // The slow look-ups are under way before the fast request comes.
      std::this_thread::sleep_for(300ms);
      const auto sent = steady_clock::now();
      relay("fast", "localhost");
      relayed = true;
      auto answered = [&] {
        for (const auto& m : cloud_.broker().produced(STRELON_UPSTREAM)) {
          if (m.context == "fast") return true;
        }
        return false;
      };
      fast_relay_answered = eventually(answered, SLOW_LOOKUP + 2s);
      if (fast_relay_answered) fast_relay_took = steady_clock::now() - sent;
    }
    phases.begin("after the last phase");
    std::this_thread::sleep_for(300ms);
  }();
  const std::vector<PagePoller::Sample> polls = page ? page->samples() : std::vector<PagePoller::Sample>{};
  page.reset();
  std::this_thread::sleep_for(100ms);  // the probe's next report
  const testing::LoopLagRecord record = testing::read_loop_lag_file(device.path(LAG_FILE));
  const auto ended = steady_clock::now();

  // The probe ran all along.
  ASSERT_GT(record.reports, 0u) << "the agent's loop-lag probe wrote nothing to " << LAG_FILE
                                << " (is it the scaled agent, built with bench/agent_scaled.cpp?)";
  ASSERT_TRUE(record.last_report && ended - *record.last_report < 2s) << "the probe's reports stopped";

  // The stalls and the page's answers of each phase; a stall still under way at the end counts
  // as one.
  std::vector<LoopStall> stalls = record.stalls;
  if (record.overdue >= testing::LoopLagProbe::FLOOR) {
    stalls.push_back({*record.last_report - record.overdue, record.overdue});
  }
  // The time the loop was held up: its lateness but for the time it waited, ready to run, for a
  // processor (a busy machine, not something that waits on the loop).
  auto held = [](const LoopStall& s) { return s.lateness - s.waiting_for_processor; };
  const auto names = phases.names();
  std::vector<nanoseconds> worst(names.size(), nanoseconds(0)), worst_page(names.size(), nanoseconds(0));
  std::vector<std::string> late(names.size()), slow(names.size());
  // What the loop thread was doing in each stall over the bound, as the probe sampled it.
  std::vector<std::vector<testing::LoopFrame>> sampled;
  for (const auto& s : stalls) {
    const auto stack = record.stacks.find(s.due);
    if (held(s) > LOOP_BOUND && stack != record.stacks.end()) sampled.push_back(stack->second);
  }
  const auto described = testing::describe_stacks(sampled, device.options().binary);
  std::size_t next_described = 0;
  for (const auto& s : stalls) {
    const std::size_t i = phases.at(s.due);
    worst[i] = std::max(worst[i], held(s));
    if (held(s) <= LOOP_BOUND) continue;
    late[i] += "\n    " + std::to_string(ms(held(s))) + " ms from " + phases.when(s.due);
    if (s.waiting_for_processor >= 1ms) {
      late[i] += " (late " + std::to_string(ms(s.lateness)) + " ms, " + std::to_string(ms(s.waiting_for_processor)) +
                 " ms of it waiting for a processor)";
    }
    if (!record.stacks.contains(s.due)) continue;
    late[i] += ", the loop thread in:";
    for (const auto& line : described.at(next_described++)) late[i] += "\n        " + line;
  }
  for (const auto& p : polls) {
    const std::size_t i = phases.at(p.sent);
    worst_page[i] = std::max(worst_page[i], p.took);
    if (!p.answered) {
      slow[i] += "\n    no answer (" + std::to_string(ms(p.took)) + " ms) from " + phases.when(p.sent);
    } else if (p.took > PAGE_BOUND) {
      slow[i] += "\n    " + std::to_string(ms(p.took)) + " ms from " + phases.when(p.sent);
    }
  }

  // A summary for every run, passed or failed.
  std::cout << "[ LOOP     ] " << record.ticks << " ticks of the probe, " << polls.size()
            << " polls of the page; worst per phase (loop held up, page):\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Ticks less late than the probe's floor are not kept one by one.
    const std::string loop = worst[i] > nanoseconds(0)
                                 ? std::to_string(ms(worst[i])) + " ms"
                                 : "under " + std::to_string(testing::LoopLagProbe::FLOOR.count()) + " ms";
    std::cout << "[ LOOP     ] " << loop << ", " << ms(worst_page[i]) << " ms: " << names[i] << "\n";
  }

  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(late[i].empty()) << "the event loop was held up more than " << ms(LOOP_BOUND) << " ms during \""
                                 << names[i] << "\":" << late[i];
    EXPECT_TRUE(slow[i].empty()) << "the local page's \"/\" took more than " << ms(PAGE_BOUND) << " ms during \""
                                 << names[i] << "\":" << slow[i];
  }
  EXPECT_GT(polls.size(), 10u) << "the page was hardly polled";
  // The fast name's request is answered long before a slow look-up could have ended.
  EXPECT_TRUE(!relayed || (fast_relay_answered && *fast_relay_took < SLOW_LOOKUP / 2))
      << "the relayed request to a fast name waited for the look-ups of slow ones (each " << ms(SLOW_LOOKUP) << " ms): "
      << (fast_relay_answered ? "answered " + std::to_string(ms(*fast_relay_took)) + " ms after it was sent"
                              : "no answer within " + std::to_string(ms(SLOW_LOOKUP + 2s)) + " ms");
}

}  // namespace
}  // namespace velmora::e2e
