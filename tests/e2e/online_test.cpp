// Online and back: the installed agent (the production program, real durations) against a
// cloud that refuses, then accepts, then refuses its logins again.
#include <gtest/gtest.h>

#include <iostream>

#include "platform/encoding.hpp"
#include "tests/e2e/cloud_side.hpp"
#include "tests/e2e/device.hpp"

namespace velmora::e2e {
namespace {

using fakes::CloudAnswer;

constexpr auto MODE_CHECK_PERIOD = 4000ms;
// Room for the rest of a turn: the login itself, and the command link's turn that may hold
// the connection mode when the web page asks for it.
constexpr auto SLACK = 3000ms;

// The cloud-link configuration the cloud hands out: a WireGuard interface with one peer.
constexpr const char* PEER_PUBLIC_KEY = "o4/EXwhcLi15f83t8p5Ei6Zzs4ETK28lzy9rPxNjrXQ=";
const std::string WIREGUARD_CONF =
    "[Interface]\n"
    "PrivateKey = oM773RTWeso+k/Awrolf7/x5nqWFIYJQGjjd2F3dbEA=\n"
    "Address = 10.231.7.2/24\n"
    "\n"
    "[Peer]\n"
    "PublicKey = " +
    std::string(PEER_PUBLIC_KEY) +
    "\n"
    "AllowedIPs = 10.231.7.0/24\n"
    "Endpoint = 127.0.0.1:51820\n";

class OnlineAndBack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = device_unavailable()) GTEST_SKIP() << *why;
    device_.emplace(Device::Options{.binary = agent_binary()});
    cloud_.point(*device_);
    cloud_.answer_reports();
    cloud_.set_programs({});
    cloud_.api().set_answer(
        "GET", "/agent/authenticated/cloud-link/config",
        CloudAnswer::json(Json{{"wireguardConfigFile", platform::encoding::base64_encode(WIREGUARD_CONF)}}.dump()));
  }

  std::string state() {
    auto a = device_->get("/state", 10s);
    return a ? a->body : "<no answer>";
  }

  CloudSide cloud_;
  std::optional<Device> device_;
};

TEST_F(OnlineAndBack, RefusedAcceptedRefused) {
  Device& device = *device_;
  device.start();
  ASSERT_TRUE(device.wait_log("Agent version 1.0.24", 30s)) << device.log();

  // Refused: autonomous, and nothing but the mode checker's logins reaches the cloud.
  EXPECT_EQ(state(), R"({"state":"offline"})");
  ASSERT_TRUE(cloud_.api().wait_for_requests(2, MODE_CHECK_PERIOD * 2 + SLACK, "POST", "/agent/authenticate"));
  for (const auto& r : cloud_.api().requests()) {
    // The channel grants are asked for at start-up and by the re-sync, whatever the mode.
    EXPECT_TRUE(r.path() == "/agent/authenticate" || r.path() == "/agent/authenticated/web-socket-channels")
        << r.method << " " << r.target;
  }
  EXPECT_TRUE(cloud_.broker().connections().empty());

  // Accepted: online within one mode-check period.
  cloud_.accept_logins();
  ASSERT_TRUE(eventually([&] { return state() == R"({"state":"online"})"; }, MODE_CHECK_PERIOD + SLACK))
      << device.log();
  EXPECT_EQ(device.count_log("INFO: Transitioning from autonomous mode to online mode."), 1u);

  // The WireGuard update: local state reported, configuration fetched and written (only the
  // owner may read it: it holds the private key), the interface brought up for real, packet
  // forwarding switched on, and the relay notification sent once.
  const std::string notify = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";
  // A generous bound: on a loaded machine, starting the userspace WireGuard daemon alone has taken
  // over 13 s.
  ASSERT_TRUE(eventually(
      [&] {
        return device.count_log("INFO: Wireguard interface restarted successfully") +
                   device.count_log("ERROR: Could not restart the local Wireguard interface") >
               0;
      },
      60s))
      << device.log();
  EXPECT_EQ(device.read("/etc/wireguard/tavrilo0.conf"), WIREGUARD_CONF);
  EXPECT_EQ(fs::status(device.path("/etc/wireguard/tavrilo0.conf")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::vector<std::string>> sudo;
  for (const auto& c : device.calls("sudo")) sudo.push_back(c.args);
  const std::vector<std::vector<std::string>> expected_sudo = {{"wg-quick", "up", "tavrilo0"},
                                                               {"sysctl", "net.ipv4.ip_forward=1"}};
  EXPECT_EQ(sudo, expected_sudo);  // no interface yet, so nothing to bring down first
  EXPECT_EQ(cloud_.requests_to("POST", "/agent/authenticated/local-state").size(), 1u);
  EXPECT_EQ(cloud_.requests_to("GET", "/agent/authenticated/cloud-link/config").size(), 1u);
  if (const auto why = wireguard_unavailable()) {
    // Without WireGuard the interface cannot come up, and the cloud is not told it did.
    std::cout << "[ NOTE     ] no WireGuard interface here: " << *why << "\n";
    EXPECT_EQ(device.count_log("ERROR: Could not restart the local Wireguard interface"), 1u);
    EXPECT_TRUE(cloud_.requests_to("POST", notify).empty());
  } else {
    ASSERT_TRUE(cloud_.api().wait_for_requests(1, 10s, "POST", notify)) << device.log();
    std::string wg;
    ASSERT_EQ(device.run({"wg", "show", "tavrilo0"}, &wg), 0) << wg;
    EXPECT_NE(wg.find("peer: " + std::string(PEER_PUBLIC_KEY)), std::string::npos) << wg;
    EXPECT_NE(wg.find("allowed ips: 10.231.7.0/24"), std::string::npos) << wg;
    std::string addr;
    ASSERT_EQ(device.run({"ip", "-4", "addr", "show", "tavrilo0"}, &addr), 0);
    EXPECT_NE(addr.find("inet 10.231.7.2/24"), std::string::npos) << addr;
    std::string forward;
    ASSERT_EQ(device.run({"cat", "/proc/sys/net/ipv4/ip_forward"}, &forward), 0);
    EXPECT_EQ(forward, "1\n");
    EXPECT_TRUE(
        device.wait_log("INFO: Informed cloud that the latest relay configuration requests have been met.", 5s));
    EXPECT_EQ(cloud_.requests_to("POST", notify).size(), 1u);
  }

  // Online, the links come up: the command link subscribes with the login's token.
  ASSERT_TRUE(eventually([&] { return !cloud_.broker().consumers(COMMAND_TOPIC).empty(); }, 10s));
  EXPECT_EQ(cloud_.broker().consumers(COMMAND_TOPIC).front().param("token"), COMMAND_TOKEN);

  // Refused again: autonomous within a period, and the links fall idle: no new connection,
  // nothing sent on the broker but keep-alives, no report, no login but the mode checker's.
  cloud_.refuse_logins();
  ASSERT_TRUE(eventually([&] { return state() == R"({"state":"offline"})"; }, MODE_CHECK_PERIOD + SLACK))
      << device.log();
  EXPECT_TRUE(device.wait_log("INFO: Transitioning from online mode to autonomous mode.", 5s));
  // Let whatever turn was under way when the mode changed finish.
  std::this_thread::sleep_for(SLACK);
  // Frames other than keep-alives that the agent sent on the broker so far.
  auto traffic = [&] {
    std::size_t n = 0;
    for (const auto& c : cloud_.broker().connections()) {
      for (const auto& f : c.received) {
        n += f.kind != fakes::WsFrame::Kind::Ping && f.kind != fakes::WsFrame::Kind::Pong ? 1 : 0;
      }
    }
    return n;
  };
  const std::size_t connections = cloud_.broker().connections().size();
  const std::size_t frames = traffic();
  const std::size_t requests = cloud_.api().requests().size();
  std::this_thread::sleep_for(MODE_CHECK_PERIOD * 2 + 500ms);
  EXPECT_EQ(cloud_.broker().connections().size(), connections);
  EXPECT_EQ(traffic(), frames);
  const auto after = cloud_.api().requests();
  std::size_t logins = 0;
  for (std::size_t i = requests; i < after.size(); ++i) {
    // The channel re-sync asks for grants whatever the mode; nothing else may call.
    const std::string path = after[i].path();
    EXPECT_TRUE(path == "/agent/authenticate" || path == "/agent/authenticated/web-socket-channels") << path;
    logins += path == "/agent/authenticate";
  }
  EXPECT_GE(logins, 1u);  // the mode checker goes on logging in, once a period
  EXPECT_LE(logins, 3u);
  EXPECT_EQ(state(), R"({"state":"offline"})");
}

}  // namespace
}  // namespace velmora::e2e
