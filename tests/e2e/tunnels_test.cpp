// The remote shell and the HTTP relay through the broker, against the running agent.
#include <gtest/gtest.h>

#include "platform/encoding.hpp"
#include "tests/e2e/cloud_side.hpp"
#include "tests/e2e/device.hpp"
#include "tests/e2e/tunnel_peers.hpp"

namespace velmora::e2e {
namespace {

using edge_terminal::frame::AppFrameType;

class Tunnels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = device_unavailable()) GTEST_SKIP() << *why;
    device_.emplace();
    cloud_.serve(*device_, {});
    device_->start();
  }

  // Waits until the agent holds an open consumer on the topic.
  bool subscribed(const std::string& topic) {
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

  ShellClient client(cloud_.broker(), bytes_of(*key), 7);
  ASSERT_TRUE(client.handshake()) << device_->log();
  ASSERT_EQ(client.open("s-one"), 0) << device_->log();
  ASSERT_EQ(client.open("s-two"), 0) << device_->log();

  // Two sessions at once, each with its own shell.
  client.send(AppFrameType::Data, "s-one", bytes_of("echo one-$((6*7))\n"));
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
  EXPECT_FALSE(client.closed("s-two"));

  // Every request the agent took off the broker was acknowledged.
  std::size_t acks = 0;
  for (const auto& a : cloud_.broker().acks()) acks += a.topic == cloud_.broker().topic_name(TERMINAL_REQUESTS);
  EXPECT_GE(acks, 9u);
}

TEST_F(Tunnels, RelayedRequestReachesTheLocalServiceAndItsAnswerComesBack) {
  EchoService service;
  ASSERT_TRUE(subscribed(STRELON_REQUESTS)) << device_->log();
  const Json request = {{"type", "request"},
                        {"request_id", "relay-e2e-1"},
                        {"guid", "g-1"},
                        {"forward_url", "http://127.0.0.1:" + std::to_string(service.port()) + "//"},
                        {"method", "post"},
                        {"path", "/api/hello?x=1"},
                        {"headers", {{"X-From-Cloud", "yes"}, {"Host", "cloud.example"}}},
                        {"body", platform::encoding::base64_encode("ping-body")}};
  cloud_.broker().publish(STRELON_REQUESTS, request.dump());

  ASSERT_TRUE(eventually([&] { return !cloud_.broker().produced(STRELON_UPSTREAM).empty(); }, 20s)) << device_->log();
  const auto produced = cloud_.broker().produced(STRELON_UPSTREAM);
  ASSERT_EQ(produced.size(), 1u);
  EXPECT_EQ(produced[0].context, "relay-e2e-1");
  const Json answer = Json::parse(produced[0].payload, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << produced[0].frame;
  EXPECT_EQ(answer["type"], "response");
  EXPECT_EQ(answer["request_id"], "relay-e2e-1");
  EXPECT_EQ(answer["status"], 201);
  EXPECT_EQ(answer["headers"]["x-device-service"], "echo");
  auto body = platform::encoding::base64_decode(answer["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "POST /api/hello?x=1 HTTP/1.1|ping-body");
}

}  // namespace
}  // namespace velmora::e2e
