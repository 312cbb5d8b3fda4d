/*
 * Tests ChannelApiClient, which fetches channel grants from the cloud route served by the CloudEnv
 * fake. A good answer is parsed into grants. The GET carries only the expected accept and agent
 * identity headers, and has an empty body. Every failure yields nullopt and exactly one error log
 * line: an error status, a body that is not a grant array, or an unreachable server.
 */
#include <gtest/gtest.h>

#include "channel_manager/api.hpp"
#include "tests/channels/channel_support.hpp"
#include "tests/cloud/cloud_env.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::channel_test {
namespace {

using channel_manager::ChannelApiClient;
using fakes::CloudAnswer;

constexpr const char* kRoute = "/agent/authenticated/web-socket-channels";

class GrantClientTest : public cloud_test::CloudEnv {
 protected:
  // Makes a new client for each call and runs its fetch to completion on this test's runtime.
  std::optional<std::vector<channel_manager::ChannelGrant>> fetch() {
    auto client = ChannelApiClient::create(parts::config::AgentConfig());
    return rt_.run(client->get_channel_grants());
  }
  Runtime rt_;
};

TEST_F(GrantClientTest, AsksWithTheAgentsCredentialsAndReadsTheGrants) {
  cloud().set_answer("GET", kRoute,
                     CloudAnswer::json(R"([{"url":"ws://h/a","channelName":"program-log-channel-p1",)"
                                       R"("channelType":{"type":"program-log-channel","programId":"p1"}}])"));
  auto grants = fetch();
  ASSERT_TRUE(grants);
  EXPECT_EQ(*grants, std::vector{grant("ws://h/a", "program-log-channel-p1", "p1")});
  auto requests = cloud().requests_to("GET", kRoute);
  ASSERT_EQ(requests.size(), 1u);
  // Exactly these three headers are expected, in this order.
  EXPECT_EQ(cloud_test::sent_headers(requests[0]),
            (std::vector<std::string>{"Accept: application/json", "Agent-ID: agent-7", "Agent-Secret: s3cret"}));
  EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(GrantClientTest, EveryFailureGivesNothingAndOneErrorLine) {
  struct Case {
    std::string label;
    CloudAnswer answer;
    std::string line;
  };
  // An error status logs the status and the response body together in one line. A body that cannot
  // be read as grants logs a deserialization error whose details are not fixed, so only its prefix
  // is compared.
  const std::vector<Case> cases = {
      {"refused", CloudAnswer::json(R"({"error":"bad secret"})", 401),
       R"(ERROR: Get channel grants API call failed with status 401 Unauthorized: Response body: {"error":"bad secret"})"},
      {"not an array", CloudAnswer::json(R"({"url":"x"})"), ""},
      {"unknown member type", CloudAnswer::json(R"([{"url":1,"channelName":"n","channelType":{}}])"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cloud().set_answer("GET", kRoute, c.answer);
    testing::LogCapture logs;
    EXPECT_FALSE(fetch());
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 1u);
    if (!c.line.empty()) {
      EXPECT_EQ(messages[0], c.line);
    } else {
      EXPECT_EQ(messages[0].rfind("ERROR: Failed to deserialize response: ", 0), 0u) << messages[0];
    }
  }

  // A closed port makes the request itself fail, and that failure is logged with a different
  // prefix.
  use_closed_port();
  testing::LogCapture logs;
  EXPECT_FALSE(fetch());
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0].rfind("ERROR: Failed to send request: ", 0), 0u) << logs.messages()[0];
}

}  // namespace
}  // namespace velmora::channel_test
