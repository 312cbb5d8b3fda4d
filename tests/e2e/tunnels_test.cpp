// The remote shell and the HTTP relay through the broker, against the running agent.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <optional>

#include "platform/encoding.hpp"
#include "tests/e2e/cloud_side.hpp"
#include "tests/e2e/device.hpp"
#include "tests/e2e/tunnel_peers.hpp"

namespace velmora::e2e {
namespace {

using edge_terminal::frame::AppFrameType;

// Each test gets a fresh device running the agent and a cloud side serving it. The test is skipped
// when the device cannot run here.
class Tunnels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = device_unavailable()) GTEST_SKIP() << *why;
    // device_ is optional so it is built only after the skip check has passed. The cloud is set up
    // to serve it before the agent starts.
    device_.emplace();
    cloud_.serve(*device_, {});
    device_->start();
  }

  // Waits until the agent holds an open consumer on the topic.
  bool subscribed(const std::string& topic) {
    // Polls the fake broker's connection list for up to 30 seconds. Closed consumers do not count,
    // so a reconnecting agent passes only once it is open again.
    return eventually(
        [&] {
          for (const auto& c : cloud_.broker().consumers(topic))
            if (c.open) return true;
          return false;
        },
        30s);
  }

  CloudSide cloud_;
  std::optional<Device> device_;
};

TEST_F(Tunnels, RemoteShellSessionsThroughTheBroker) {
  // Both the agent's request consumer and its response producer must exist before the client
  // talks. Then the client's messages are taken off the broker and answers have a way back.
  ASSERT_TRUE(subscribed(TERMINAL_REQUESTS)) << device_->log();
  ASSERT_TRUE(eventually([&] { return !cloud_.broker().producers(TERMINAL_RESPONSES).empty(); }, 10s));
  // The key the login advertised, which the device stored in its configuration.
  const auto logins = cloud_.requests_to("POST", "/agent/authenticate");
  ASSERT_FALSE(logins.empty());
  const Json login = Json::parse(logins.back().body, nullptr, false);
  ASSERT_TRUE(login.contains("noisePublicKey")) << logins.back().body;
  const std::string key_hex = login["noisePublicKey"];
  EXPECT_EQ(device_->config_value("noise_public_key"), key_hex) << device_->config();
  auto key = platform::encoding::hex_decode(key_hex);
  ASSERT_TRUE(key && key->size() == 32);

  // Response envelopes must carry tunnel id 7 to reach this client.
  ShellClient client(cloud_.broker(), bytes_of(*key), 7);
  ASSERT_TRUE(client.handshake()) << device_->log();
  // 0 is the status byte of a successful OpenAck, required for both sessions before any data is
  // sent.
  ASSERT_EQ(client.open("s-one"), 0) << device_->log();
  ASSERT_EQ(client.open("s-two"), 0) << device_->log();

  // Two sessions at once, each with its own shell.
  client.send(AppFrameType::Data, "s-one", bytes_of("echo one-$((6*7))\n"));
  // The commands use shell arithmetic, so only text computed by a shell, such as "one-42",
  // matches. Input echoed back holds "$((6*7))" instead.
  client.send(AppFrameType::Data, "s-two", bytes_of("echo two-$((5*5))\n"));
  EXPECT_EQ(client.wait_output("s-one", "(one-42)"), "one-42");

  EXPECT_EQ(client.wait_output("s-two", "(two-25)"), "two-25");

  // Closing one leaves the other working.
  client.send(AppFrameType::Close, "s-one");
  client.send(AppFrameType::Data, "s-two", bytes_of("echo still-$((3+4))\n"));
  EXPECT_EQ(client.wait_output("s-two", "(still-7)"), "still-7");
  client.send(AppFrameType::Data, "s-one", bytes_of("echo gone-$((1+1))\n"));
  client.send(AppFrameType::Data, "s-two", bytes_of("echo last-$((2+2))\n"));
  EXPECT_EQ(client.wait_output("s-two", "(last-4)"), "last-4");
  // Had the closed session still a shell, its answer would have come by now.
  EXPECT_EQ(client.wait_output("s-one", "(gone-2)", 2s), "");
  // Closing s-one must not have closed s-two.
  EXPECT_FALSE(client.closed("s-two"));

  // Every request the agent took off the broker was acknowledged.
  std::size_t acks = 0;
  // Each comparison adds 1 when an ack is on the full request topic name.
  for (const auto& a : cloud_.broker().acks()) acks += a.topic == cloud_.broker().topic_name(TERMINAL_REQUESTS);
  // Nine requests went to the agent: the handshake, two opens, five Data frames and one Close.
  EXPECT_GE(acks, 9u);
}

TEST_F(Tunnels, RelayedRequestReachesTheLocalServiceAndItsAnswerComesBack) {
  EchoService service;
  ASSERT_TRUE(subscribed(STRELON_REQUESTS)) << device_->log();
  // forward_url ends in "//" and the method is lowercase, yet the echoed request line expected
  // below has "POST" and a single-slash path.
  const Json request = {{"type", "request"},
                        {"request_id", "relay-e2e-1"},
                        {"guid", "g-1"},
                        {"forward_url", "http://127.0.0.1:" + std::to_string(service.port()) + "//"},
                        {"method", "post"},
                        {"path", "/api/hello?x=1"},
                        {"headers", {{"X-From-Cloud", "yes"}, {"Host", "cloud.example"}}},
                        {"body", platform::encoding::base64_encode("ping-body")}};
  cloud_.broker().publish(STRELON_REQUESTS, request.dump());

  // Only one answer is expected so far, and it carries the request id as its producer context.
  ASSERT_TRUE(eventually([&] { return !cloud_.broker().produced(STRELON_UPSTREAM).empty(); }, 20s)) << device_->log();
  const auto produced = cloud_.broker().produced(STRELON_UPSTREAM);
  ASSERT_EQ(produced.size(), 1u);
  EXPECT_EQ(produced[0].context, "relay-e2e-1");
  const Json answer = Json::parse(produced[0].payload, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << produced[0].frame;
  EXPECT_EQ(answer["type"], "response");
  EXPECT_EQ(answer["request_id"], "relay-e2e-1");
  EXPECT_EQ(answer["status"], 201);
  // Response header names come back lowercase, so the echo service's header is looked up that way.
  EXPECT_EQ(answer["headers"]["x-device-service"], "echo");
  auto body = platform::encoding::base64_decode(answer["body"].get<std::string>());
  ASSERT_TRUE(body);
  // The echo service replies with the request line, "|" and the body, so this checks that the
  // method, the path with its query and the decoded body all arrived intact.
  EXPECT_EQ(*body, "POST /api/hello?x=1 HTTP/1.1|ping-body");

  // A path that would move the target to another service is refused, and a relayed
  // Content-Length cannot cut the body short.
  EchoService other;
  const std::string elsewhere = "127.0.0.1:" + std::to_string(other.port()) + "/secret";
  // This is sent as the body in every case below and has the form of a further HTTP request.
  const std::string second_request = "DELETE /admin HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    std::string id, path;
    Json headers;
    int status;
    std::string body;
  };
  // The first two cases put the other service's address after "@" or "#@" in the path and must be
  // refused with 400 and no body. The third relays Content-Length 0, yet the echo service must
  // receive all of second_request as the body.
  const Case cases[] = {
      {"relay-e2e-at", "@" + elsewhere, Json::object(), 400, ""},
      {"relay-e2e-hash", "#@" + elsewhere, Json::object(), 400, ""},
      {"relay-e2e-length", "/api/x", {{"Content-Length", "0"}}, 201, "POST /api/x HTTP/1.1|" + second_request},
  };
  for (const auto& c : cases) {
    const Json relayed = {{"type", "request"},    {"request_id", c.id},
                          {"guid", "g"},          {"forward_url", "http://127.0.0.1:" + std::to_string(service.port())},
                          {"method", "POST"},     {"path", c.path},
                          {"headers", c.headers}, {"body", platform::encoding::base64_encode(second_request)}};
    cloud_.broker().publish(STRELON_REQUESTS, relayed.dump());
    std::optional<Json> got;
    ASSERT_TRUE(eventually(
        [&] {
          // If several answers carry this case's id, the last one wins.
          for (const auto& p : cloud_.broker().produced(STRELON_UPSTREAM)) {
            if (p.context == c.id) got = Json::parse(p.payload, nullptr, false);
          }
          return got.has_value();
        },
        20s))
        << c.id << device_->log();
    EXPECT_EQ((*got)["status"], c.status) << c.id;
    // A missing or non-string body counts as empty, which is what the refused cases expect.
    const auto relayed_body = (*got)["body"].is_string()
                                  ? platform::encoding::base64_decode((*got)["body"].get<std::string>())
                                  : std::optional<std::string>("");
    EXPECT_EQ(relayed_body, c.body) << c.id;
  }
  // Neither refused path reached the other service.
  EXPECT_EQ(other.accepted(), 0);
}

// A web app that takes requests and never answers, with the agent's descriptor limit at 1024
// (systemd's default): 1,100 requests to it are each answered (503 beyond the 16 it may hold at
// once, 504 once it has been silent too long), an ordinary request to another service is
// answered meanwhile, and the agent runs on.
TEST_F(Tunnels, AHungServiceNeverEndsTheAgentNorTakesTheRoomOfOthers) {
  // hung accepts connections and never answers; echo answers at once and is the ordinary service.
  SilentService hung;
  EchoService echo;
  ASSERT_TRUE(subscribed(STRELON_REQUESTS)) << device_->log();
  rlimit limit{};
  // Reads the agent process's descriptor limits, then lowers only the soft limit to 1024 and keeps
  // the hard one.
  ASSERT_EQ(::prlimit(device_->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = 1024;
  ASSERT_EQ(::prlimit(device_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  // Builds a GET of "/" with no headers and no body, aimed at the given loopback port.
  const auto request = [](const std::string& id, std::uint16_t port) {
    return Json{{"type", "request"},
                {"request_id", id},
                {"guid", "g"},
                {"forward_url", "http://127.0.0.1:" + std::to_string(port)},
                {"method", "GET"},
                {"path", "/"},
                {"headers", Json::object()}}
        .dump();
  };
  constexpr int REQUESTS = 1100;
  // All 1,100 hung requests are published before the ordinary one, so it queues behind them on the
  // same topic.
  for (int i = 0; i < REQUESTS; ++i)
    cloud_.broker().publish(STRELON_REQUESTS, request("hung-" + std::to_string(i), hung.port()));
  cloud_.broker().publish(STRELON_REQUESTS, request("ordinary", echo.port()));

  std::map<std::string, int> statuses;
  // Re-reads every produced answer on each call, keyed by producer context, and records 0 for a
  // payload without a status. It returns how many distinct ids have been answered.
  const auto answered = [&] {
    for (const auto& p : cloud_.broker().produced(STRELON_UPSTREAM)) {
      statuses[p.context] = Json::parse(p.payload, nullptr, false).value("status", 0);
    }
    return statuses.size();
  };
  // The ordinary request must get its 201 while hung ones may still be open.
  ASSERT_TRUE(eventually([&] { return answered() > 0 && statuses.count("ordinary") > 0; }, 30s)) << device_->log_tail();
  EXPECT_EQ(statuses["ordinary"], 201);
  // 1,101 answers means every hung request plus the ordinary one.
  ASSERT_TRUE(eventually([&] { return answered() == REQUESTS + 1; }, 60s)) << statuses.size() << device_->log_tail();
  std::map<int, int> by_status;
  // Adding 0 for the ordinary request keeps its 201 out of the tally while each hung request is
  // counted under its status.
  for (const auto& [id, status] : statuses) by_status[status] += id == "ordinary" ? 0 : 1;
  EXPECT_EQ(by_status[503] + by_status[504], REQUESTS);
  // The hung service never held more than 16 of the agent's connections at once.
  EXPECT_LE(hung.peak(), 16);
  EXPECT_TRUE(device_->running()) << device_->log_tail();
  // The agent must still be running and must not have logged running out of descriptors or the
  // TVX-E10007 code.
  EXPECT_EQ(device_->count_log("Too many open files"), 0u) << device_->log_tail();
  EXPECT_EQ(device_->count_log("TVX-E10007"), 0u) << device_->log_tail();
}

}  // namespace
}  // namespace velmora::e2e
