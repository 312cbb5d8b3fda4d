// The broker links against stand-ins that misbehave: a gateway that never finishes a
// handshake, and a burst of commands that keeps the broker's Pongs waiting behind them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel_manager/manager.hpp"
#include "parts/cc/nimbrel.hpp"
#include "parts/durations.hpp"
#include "parts/log_positions.hpp"
#include "parts/strelon.hpp"
#include "parts/terminal_tunnel.hpp"
#include "platform/timing.hpp"
#include "tests/cloud/cloud_env.hpp"
#include "tests/fakes/fake_broker.hpp"
#include "tests/support/local_registry.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_tag.hpp"

namespace velmora::parts {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::CloudAnswer;
using fakes::FakeBroker;
using nlohmann::json;

// Answer to POST /agent/authenticate in every LinkTest: it names the command-and-control channel
// cc-topic, which the burst test publishes to, along with tokens for both tunnels.
constexpr const char* GRANTS =
    R"({"commandAndControlChannel":{"channel":"cc-topic","token":"cc-token"},)"
    R"("strelonTunnel":{"consumerToken":"sc","producerToken":"sp"},)"
    R"("terminalTunnel":{"requestsToken":"rq","responsesToken":"rs"}})";

// A gateway that accepts TCP connections and then says nothing: neither the TLS handshake
// nor the WebSocket opening handshake is ever answered.
class SilentGateway {
 public:
  // Binds to port 0 on loopback so the kernel picks a free port, which getsockname then reads
  // back.
  SilentGateway() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Polls with a 20 ms timeout so stop_ is noticed quickly. Accepted sockets are kept open but
    // never read or written, so each client stalls in its handshake.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(m_);
        held_.push_back(c);
      }
    });
  }
  // Joins the accept thread before closing the held sockets, since that thread appends to held_.
  ~SilentGateway() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }

  // A consumer-style broker path on the gateway's port; the scheme decides whether the client
  // first attempts TLS.
  std::string base(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/ws/v2/consumer/persistent/t/n";
  }
  // Locked because the accept thread appends to held_ concurrently.
  std::size_t accepted() const {
    std::lock_guard lock(m_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<int> held_;
};

// Channel grants as told: none.
struct NoGrants : channel_manager::ChannelApiProvider {
  // An engaged but empty list: an answer of no grants, as opposed to nullopt.
  asio::awaitable<std::optional<std::vector<channel_manager::ChannelGrant>>> get_channel_grants() override {
    co_return std::vector<channel_manager::ChannelGrant>{};
  }
};

// A runtime of two threads for the tasks under test, stopped before the stand-ins go.
class LinkTest : public cloud_test::CloudEnv {
 protected:
  void SetUp() override {
    CloudEnv::SetUp();
    cloud().set_answer("POST", "/agent/authenticate", CloudAnswer::json(GRANTS));
  }
  // Stops ctx_ first so no task still uses the environment or the fake cloud while they are torn
  // down. Stopping is needed because work_ would otherwise keep run() from returning. The
  // variables the tests set are then removed, so a settings reload in a later test does not see
  // them.
  void TearDown() override {
    ctx_.stop();
    for (auto& t : threads_) t.join();
    for (const char* name :
         {"TAVRILO_COMMAND_GATEWAY_BASE", "TAVRILO_BROKER_CONSUMER_BASE", "TAVRILO_BROKER_PRODUCER_BASE"}) {
      ::unsetenv(name);
    }
    CloudEnv::TearDown();
  }

  void run_threads() {
    // Two threads run ctx_, and work_ keeps them running even while its queue is empty.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }

  void start_command_link(cc::ChannelManagerHandle channel_manager = nullptr) {
    cc::cc_handler::start_nimbrel_worker_loop(ctx_.get_executor(), mode_, std::move(channel_manager),
                                              cc::make_program_logs_up_to_date());
    run_threads();
  }

  // Whether another user of the connection mode (the state route, the mode checker) gets it.
  bool mode_is_granted() {
    // The flag is shared with the spawned coroutine, which may outlive this call. The coroutine
    // takes the mode lock, sets the flag, and releases the lock when its guard goes out of scope.
    auto granted = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        ctx_,
        [](cc::SharedConnectionMode mode, std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<void> {
          auto guard = co_await mode->lock();
          *flag = true;
        }(mode_, granted),
        asio::detached);
    return FakeBroker::wait_until([&] { return granted->load(); });
  }

  std::size_t count_starting(const std::string& prefix) const {
    std::size_t n = 0;
    // rfind with position 0 can match only at the start, so this counts the messages that begin
    // with prefix.
    for (const auto& m : logs_.messages()) n += m.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  velmora::testing::LogCapture logs_{spdlog::level::debug};
  asio::io_context ctx_;
  // Keeps ctx_.run() from returning for lack of work until TearDown stops the context.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::vector<std::thread> threads_;
  // The connection mode starts Online and is shared by the link or tunnels under test and by
  // mode_is_granted.
  cc::SharedConnectionMode mode_ = platform::make_shared_mutex(cc::ConnectionMode::Online);
};

// --- connection attempts that never complete ---------------------------------------------------

class CommandLinkAttempt : public LinkTest, public ::testing::WithParamInterface<const char*> {};

// wss: the TLS handshake hangs; ws: the WebSocket opening handshake hangs.
TEST_P(CommandLinkAttempt, IsBoundedReportedAndFollowedByTheNext) {
  platform::timing::set_scale_for_tests(0.01);  // the 30 s bound becomes 300 ms
  SilentGateway gateway;
  ::setenv("TAVRILO_COMMAND_GATEWAY_BASE", gateway.base(GetParam()).c_str(), 1);
  settings::reload_for_tests();
  start_command_link();

  const std::string given_up = "ERROR: Could not create web socket connection: WebSocket connection timed out";
  // At least two give-ups show that a timed-out attempt is reported and followed by another
  // attempt.
  ASSERT_TRUE(FakeBroker::wait_until([&] { return count_starting(given_up) >= 2; }, 20s));
  EXPECT_GE(gateway.accepted(), 2u);
  // Each attempt authenticates again before it connects.
  EXPECT_GE(cloud().requests_to("POST", "/agent/authenticate").size(), 2u);
  // The keeper lets go of the connection mode between attempts.
  EXPECT_TRUE(mode_is_granted());
}

INSTANTIATE_TEST_SUITE_P(Schemes, CommandLinkAttempt, ::testing::Values("wss", "ws"));

TEST_F(LinkTest, TunnelConnectionAttemptsAreBoundedAndRetried) {
  platform::timing::set_scale_for_tests(0.01);
  SilentGateway gateway;
  ::setenv("TAVRILO_BROKER_CONSUMER_BASE", gateway.base("wss").c_str(), 1);
  ::setenv("TAVRILO_BROKER_PRODUCER_BASE", gateway.base("wss").c_str(), 1);
  settings::reload_for_tests();
  // Both tunnel tasks share mode_ and run at once against the same silent gateway.
  asio::co_spawn(ctx_, strelon::strelon_tunnel_task(mode_), asio::detached);
  asio::co_spawn(ctx_, terminal_tunnel::terminal_tunnel_task(mode_), asio::detached);
  run_threads();

  for (const char* given_up : {"ERROR: Strelon tunnel: consumer connect failed: WebSocket connection timed out",
                               "ERROR: Terminal tunnel: consumer connect failed: WebSocket connection timed out"}) {
    EXPECT_TRUE(FakeBroker::wait_until([&] { return count_starting(given_up) >= 2; }, 20s)) << given_up;
  }
  // At least two attempts from each of the two tunnels reach the gateway.
  EXPECT_GE(gateway.accepted(), 4u);
}

// --- a burst of commands -------------------------------------------------------------------------

constexpr const char* IMAGE_NAME = "tavrilo/link-burst:1";

// The command link with the real dispatcher against the fake broker, the fake cloud and the
// real engine, with every pacing scaled down 20 times: the link gives up on a broker after
// four unanswered Pings, 400 ms here.
class CommandBurst : public LinkTest {
 protected:
  // One local registry serves every test in the suite; it is made once and released after the last
  // test.
  static void SetUpTestSuite() { registry_ = std::make_unique<velmora::testing::LocalRegistry>(IMAGE_NAME); }
  static void TearDownTestSuite() { registry_.reset(); }

  void SetUp() override {
    // A skipped test never runs LinkTest::SetUp, which is why TearDown returns early under the
    // same condition.
    if (registry_->unavailable()) GTEST_SKIP() << *registry_->unavailable();
    LinkTest::SetUp();
    // 0.05 scales every pacing down 20 times.
    platform::timing::set_scale_for_tests(0.05);
    // The id is unique per process; any container left over with this name is removed first.
    program_id_ = "tvlink-" + velmora::testing::process_tag();
    velmora::testing::shell("docker rm -f " + program_id_ + " >/dev/null 2>&1");
    ::setenv("TAVRILO_COMMAND_GATEWAY_BASE", broker_.consumer_base().c_str(), 1);
    settings::reload_for_tests();
    program_logs::set_positions_directory_for_tests(dir_ / "positions");
    cloud().set_answer("GET", "/agent/authenticated/programs",
                       CloudAnswer::json(json{{"programs", json::array({{{"id", program_id_},
                                                                         {"name", "n"},
                                                                         {"hardRealtime", false}}})}}
                                             .dump()));
    // The deployment's first build-log line is answered this late, so the deployment takes
    // longer than the link's 10 s of Pings in this test's time scale.
    CloudAnswer slow = CloudAnswer::json("{}");
    // 12 s scaled by 0.05 gives 600 ms, longer than the 400 ms the link allows for unanswered
    // Pings.
    slow.delay = std::chrono::duration_cast<std::chrono::milliseconds>(platform::timing::scaled(12s));
    // Pushed as a one-time answer, so only the first add-log is delayed; later ones take the
    // lasting answer set below.
    cloud().push_answer("POST", "/agent/authenticated/builds/add-log", slow);
    for (const char* path : {"/agent/authenticated/builds/add-log", "/agent/authenticated/builds/set-status/completed",
                             "/agent/authenticated/builds/set-status/failed",
                             "/agent/authenticated/programs/report-status"}) {
      cloud().set_answer("POST", path, CloudAnswer::json("{}"));
    }
  }

  void TearDown() override {
    if (registry_->unavailable()) return;
    LinkTest::TearDown();
    velmora::testing::shell("docker rm -f " + program_id_ + " >/dev/null 2>&1");
    program_logs::set_positions_directory_for_tests({});
  }

  // Points the deployment at the suite's local registry; the image name inside program is not what
  // gets pulled.
  json deployment() const {
    return {{"deploymentType", "external-container-image"},
            {"deviceName", "Edge Box"},
            {"buildId", "burst-build"},
            {"program", {{"id", program_id_}, {"name", "Burst"}, {"imageName", "ignored"}}},
            {"imageSource",
             {{"provider", "custom"},
              {"registryHost", registry_->host()},
              {"repositoryPath", "tavrilo/link-burst"},
              {"imageTag", "1"},
              {"imageReference", registry_->reference()},
              {"credentials", {{"username", "robot"}, {"accessToken", "t"}}}}},
            {"accessibility", {{"isVisibleOnDeviceAppScreen", false}}}};
  }

  static std::string command(const std::string& type, const json& data = json::object()) {
    return json{{"type", type}, {"data", data}}.dump();
  }

  static inline std::unique_ptr<velmora::testing::LocalRegistry> registry_;
  FakeBroker broker_;
  std::string program_id_;
};

TEST_F(CommandBurst, EveryCommandIsHandledOnceInOrderAndAcknowledgedOnOneConnection) {
  // NoGrants makes the manager's grant query return an empty list.
  auto manager = platform::make_shared_mutex(channel_manager::ChannelManager(std::make_shared<NoGrants>()));
  start_command_link(manager);
  ASSERT_TRUE(FakeBroker::wait_until([&] { return broker_.consumers("cc-topic").size() == 1; }));

  // Published at once, before the agent has read any of them: the broker's Pongs queue up
  // behind them on the connection.
  std::vector<std::string> ids;
  const json program = {{"programId", program_id_}};
  const auto publish = [&](const std::string& text) {
    // Message ids m-0, m-1 and so on follow publish order, which is the order the acks must
    // follow.
    ids.push_back("m-" + std::to_string(ids.size()));
    broker_.publish("cc-topic", text, ids.back());
  };
  // 22 commands in all: 8 overviews, the deployment, a stop, a start and 11 more overviews.
  for (int i = 0; i < 8; ++i) publish(command("request:program-overview"));
  publish(command("deploy:advise", deployment()));
  publish(command("request:stop-program", program));
  publish(command("request:start-program", program));
  for (int i = 0; i < 11; ++i) publish(command("request:program-overview"));

  // Until every command is acknowledged, or the link was replaced and the rest are lost.
  ASSERT_TRUE(FakeBroker::wait_until(
      [&] { return broker_.acks().size() >= ids.size() || broker_.consumers("cc-topic").size() > 1; }, 120s));
  // A further wait of scaled 10 s (500 ms) gives late duplicate acks or a replacement consumer
  // time to appear before the checks.
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(platform::timing::scaled(10s)));

  std::vector<std::string> acked;
  for (const auto& a : broker_.acks()) acked.push_back(a.message_id);
  // Every command is acknowledged exactly once, and in publish order.
  EXPECT_EQ(acked, ids);
  EXPECT_EQ(broker_.consumers("cc-topic").size(), 1u);
  EXPECT_EQ(count_starting("INFO: Maximum pings of"), 0u);
  // 19 equals the 8 + 11 program-overview commands.
  EXPECT_EQ(cloud().requests_to("POST", "/agent/authenticated/programs/report-status").size(), 19u);
  EXPECT_EQ(count_starting("INFO: Sent ACK for message"), ids.size());
  EXPECT_EQ(cloud().requests_to("POST", "/agent/authenticated/builds/set-status/completed").size(), 1u);
  // The stop and the start came after the deployment: they found its container.
  std::vector<std::string> lifecycle;
  for (const auto& m : logs_.messages()) {
    // Keeps only the three lifecycle lines, so their relative order can be checked.
    if (m == "INFO: Container started successfully." || m == "INFO: Stopped program '" + program_id_ + "'." ||
        m == "INFO: Started program '" + program_id_ + "'.") {
      lifecycle.push_back(m);
    }
  }
  EXPECT_EQ(lifecycle, (std::vector<std::string>{"INFO: Container started successfully.",
                                                 "INFO: Stopped program '" + program_id_ + "'.",
                                                 "INFO: Started program '" + program_id_ + "'."}));
  // On failure, the captured log is printed so the order of events can be read.
  if (HasFailure()) {
    std::cerr << "--- the agent's log ---\n";
    for (const auto& m : logs_.messages()) std::cerr << m << "\n";
  }
}

}  // namespace
}  // namespace velmora::parts
