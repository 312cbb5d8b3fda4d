// The broker process killed and restarted at random moments while commands arrive, and the
// cloud's REST service going away now and then: nothing handled twice, nothing acknowledged
// before it was handled, and every link back after each restart. And a burst of commands on a
// broker that stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "platform/encoding.hpp"
#include "tests/e2e/cloud_side.hpp"
#include "tests/e2e/device.hpp"
#include "tests/fakes/test_pki.hpp"

namespace velmora::e2e {
namespace {

// The fake broker as a process of its own (tests/fakes_bin/fake_broker), driven over pipes.
class BrokerProcess {
 public:
  explicit BrokerProcess(fs::path journal) : journal_(std::move(journal)), port_(stable_port()) { start(); }
  ~BrokerProcess() { kill(); }

  void start() {
    const auto& pki = fakes::test_pki();
    std::vector<std::string> args = {(build_dir() / "tests" / "fake_broker").string(),
                                     "--cert",
                                     pki.server_cert.string(),
                                     "--key",
                                     pki.server_key.string(),
                                     "--journal",
                                     journal_.string()};
    args.push_back("--port");
    args.push_back(std::to_string(port_));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      close_descriptors_from(3);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
    const Json ready = read_line();
    if (!ready.is_object()) throw std::runtime_error("the broker process did not start");
    port_ = ready["port"].get<std::uint16_t>();
    consumer_base_ = ready["consumer_base"];
    producer_base_ = ready["producer_base"];
  }

  // SIGKILL: its connections end without a closing handshake, its state is lost.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::close(to_);
    std::fclose(from_);
  }

  // One command line; its JSON answer (null when the process does not answer).
  Json command(const std::string& line) {
    if (pid_ <= 0) return nullptr;
    const std::string text = line + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return nullptr;
    return read_line();
  }

  // Whether the agent holds an open consumer on each of the topics.
  bool consumers_open(const std::vector<std::string>& topics) {
    const Json list = command("connections");
    if (!list.is_array()) return false;
    for (const auto& topic : topics) {
      bool open = false;
      for (const auto& c : list) {
        const std::string t = c["topic"];
        open = open || (c["role"] == "consumer" && c["open"].get<bool>() && t.ends_with("/" + topic));
      }
      if (!open) return false;
    }
    return true;
  }

  const std::string& consumer_base() const { return consumer_base_; }
  const std::string& producer_base() const { return producer_base_; }

 private:
  Json read_line() {
    std::string line;
    char buf[65536];
    while (std::fgets(buf, sizeof buf, from_)) {
      line += buf;
      if (!line.empty() && line.back() == '\n') break;
    }
    return Json::parse(line, nullptr, false);
  }

  fs::path journal_;
  pid_t pid_ = -1;
  int to_ = -1;
  std::FILE* from_ = nullptr;
  std::uint16_t port_ = 0;
  std::string consumer_base_, producer_base_;
};

std::string stop_command(const std::string& program) {
  return platform::encoding::base64_encode(
      Json{{"type", "request:stop-program"}, {"data", {{"programId", program}}}}.dump());
}

class Flapping : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = device_unavailable()) GTEST_SKIP() << *why;
    ::signal(SIGPIPE, SIG_IGN);  // writes to a killed broker's pipe fail instead
    device_.emplace();
  }

  CloudSide cloud_;
  std::optional<Device> device_;
  std::optional<BrokerProcess> broker_;
};

TEST_F(Flapping, BrokerKilledTwentyTimesWhileCommandsArrive) {
  Device& device = *device_;
  const fs::path journal = fs::temp_directory_path() / ("tavrilo-e2e-journal-" + std::to_string(::getpid()));
  fs::remove(journal);
  broker_.emplace(journal);
  BrokerProcess& broker = *broker_;
  cloud_.serve(device, {});
  device.set_env("TAVRILO_COMMAND_GATEWAY_BASE", broker.consumer_base());
  device.set_env("TAVRILO_BROKER_CONSUMER_BASE", broker.consumer_base());
  device.set_env("TAVRILO_BROKER_PRODUCER_BASE", broker.producer_base());
  device.start();
  const std::vector<std::string> links = {COMMAND_TOPIC, STRELON_REQUESTS, TERMINAL_REQUESTS};
  ASSERT_TRUE(eventually([&] { return broker.consumers_open(links); }, 30s)) << device.log();

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto between = [&](int lo, int hi) { return std::chrono::milliseconds(std::uniform_int_distribution(lo, hi)(rng)); };
  int published = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    // Up for a while, commands arriving.
    const auto up_until = std::chrono::steady_clock::now() + between(300, 1500);
    while (std::chrono::steady_clock::now() < up_until) {
      const std::string id = "flap-" + std::to_string(published++);
      broker.command("publish " + std::string(COMMAND_TOPIC) + " " + stop_command(id) + " " + id);
      std::this_thread::sleep_for(between(20, 120));
    }
    // Killed; every fourth time the cloud goes away as well, long enough for the mode checker
    // to notice.
    broker.kill();
    const bool cloud_down = cycle % 4 == 3;
    if (cloud_down) cloud_.stop_api();
    const auto down = between(50, 600) + (cloud_down ? device.scaled(8000ms) : 0ms);
    std::this_thread::sleep_for(down);
    broker.start();
    if (cloud_down) cloud_.restart_api();
    // Back within the back-off: the longest wait a link can have grown to over the outage
    // (doubling from its start), plus the turns that notice a dead connection.
    const auto bound = 2 * down + device.scaled(20000ms) + 1500ms;
    ASSERT_TRUE(eventually([&] { return broker.consumers_open(links); }, bound))
        << "cycle " << cycle << " (down " << down.count() << " ms, cloud down " << cloud_down << ")\n"
        << device.log_tail();
  }

  // Still working at the end: one more command is handled and acknowledged.
  const std::string last = "flap-last";
  broker.command("publish " + std::string(COMMAND_TOPIC) + " " + stop_command(last) + " " + last);
  ASSERT_TRUE(device.wait_log("Cannot stop program '" + last + "': container not found.", 30s)) << device.log();

  // What the broker delivered and was acknowledged, over all its lives.
  std::set<std::string> delivered, acked;
  ASSERT_TRUE(eventually(
      [&] {
        std::ifstream in(journal);
        std::string line;
        delivered.clear();
        acked.clear();
        while (std::getline(in, line)) {
          const Json e = Json::parse(line, nullptr, false);
          if (!e.is_object() || !e["topic"].get<std::string>().ends_with("/" + std::string(COMMAND_TOPIC))) continue;
          (e["event"] == "ack" ? acked : delivered).insert(e["messageId"].get<std::string>());
        }
        return acked.count(last) == 1;
      },
      10s));
  EXPECT_GT(acked.size(), 20u);

  const std::string log = device.log();
  for (int i = 0; i <= published; ++i) {
    const std::string id = i < published ? "flap-" + std::to_string(i) : last;
    const std::string handling = "Attempting to stop program '" + id + "'.";
    const std::size_t handled = device.count_log(handling);
    // Handled at most once, and only if the broker delivered it.
    EXPECT_LE(handled, 1u) << id;
    if (handled) {
      EXPECT_TRUE(delivered.count(id)) << id;
    }
    if (!acked.count(id)) continue;
    // Acknowledged only after it was handled: the handling is in the log, finished, and the
    // acknowledgement was sent before the next command was taken up.
    const auto start = log.find(handling);
    ASSERT_NE(start, std::string::npos) << id << " acknowledged but never handled";
    const auto done = log.find("Cannot stop program '" + id + "': container not found.", start);
    ASSERT_NE(done, std::string::npos) << id;
    const auto ack = log.find("INFO: Sent ACK for message", done);
    ASSERT_NE(ack, std::string::npos) << id;
    EXPECT_LT(ack, log.find("Attempting to stop program '", done)) << id;
  }
  fs::remove(journal);
}

// A burst of commands queues the broker's pongs behind it: the link must not take that for a
// silent broker.
TEST(CommandBurst, EveryCommandHandledOnceOnTheSameConnection) {
  if (auto why = device_unavailable()) GTEST_SKIP() << *why;
  CloudSide cloud;
  Device device;
  cloud.serve(device, {});
  device.start();
  ASSERT_TRUE(eventually([&] { return !cloud.broker().consumers(COMMAND_TOPIC).empty(); }, 30s)) << device.log();

  constexpr int BURST = 60;
  std::vector<std::string> ids;
  for (int i = 0; i < BURST; ++i) {
    ids.push_back(cloud.publish_command("request:stop-program", {{"programId", "burst-" + std::to_string(i)}}));
  }
  ASSERT_TRUE(eventually([&] { return cloud.command_acks().size() >= BURST; }, 120s))
      << cloud.command_acks().size() << " of " << BURST << " acknowledged\n"
      << device.log_tail();
  EXPECT_EQ(cloud.command_acks(), ids);  // each once, in order
  for (int i = 0; i < BURST; ++i) {
    EXPECT_EQ(device.count_log("Attempting to stop program 'burst-" + std::to_string(i) + "'."), 1u) << i;
  }
  EXPECT_EQ(cloud.broker().consumers(COMMAND_TOPIC).size(), 1u);
  EXPECT_EQ(device.count_log("Maximum pings of"), 0u);
}

}  // namespace
}  // namespace velmora::e2e
