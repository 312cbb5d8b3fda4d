// Reading the cloud's answer records and writing the request bodies.
#include "parts/api/records.hpp"

#include <gtest/gtest.h>

namespace velmora::parts::api {
namespace {

constexpr const char* CC = R"("commandAndControlChannel":{"channel":"cc-topic","token":"cc-token"})";
// These are the two grants an authorize answer must carry. The tests splice them into larger
// objects.
constexpr const char* STRELON = R"("strelonTunnel":{"consumerToken":"c-token","producerToken":"p-token"})";

// The extra text is pasted raw after a comma, so it must be one or more "key":value members. For
// example, grants(R"("a":1)") gives {CC,STRELON,"a":1}.
std::string grants(const std::string& extra = "") {
  return std::string("{") + CC + "," + STRELON + (extra.empty() ? "" : "," + extra) + "}";
}

// Unknown keys are ignored both at the top level and inside terminalTunnel.
TEST(AuthorizeResponseRecord, ReadsEveryField) {
  auto r = read_authorize_response(grants(
      R"("terminalTunnel":{"requestsChannel":"rq","requestsToken":"rt","responsesChannel":"sq","responsesToken":"st",)"
      R"("consumeWsUrl":"wss://c","produceWsUrl":"wss://p","unknown":1},"ignored":[1,2])"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->command_and_control_channel.channel, "cc-topic");
  EXPECT_EQ(r->command_and_control_channel.token, "cc-token");
  EXPECT_EQ(r->strelon_tunnel.consumer_token, "c-token");
  EXPECT_EQ(r->strelon_tunnel.producer_token, "p-token");
  ASSERT_TRUE(r->terminal_tunnel.has_value());
  const auto& t = *r->terminal_tunnel;
  EXPECT_EQ(t.requests_channel, "rq");
  EXPECT_EQ(t.requests_token, "rt");
  EXPECT_EQ(t.responses_channel, "sq");
  EXPECT_EQ(t.responses_token, "st");
  EXPECT_EQ(t.consume_ws_url, "wss://c");
  EXPECT_EQ(t.produce_ws_url, "wss://p");
}

// A terminalTunnel that is absent or null means no terminal grant. Its channels may be missing or
// null, but both tokens are required. The required grants need string values, and a key given
// twice rejects the whole record.
TEST(AuthorizeResponseRecord, OptionalAndRequiredKeys) {
  struct Case {
    const char* name;
    std::string json;
    bool readable;
    bool has_terminal;
  };
  const std::vector<Case> cases = {
      {"no terminal grant", grants(), true, false},
      {"null terminal grant", grants(R"("terminalTunnel":null)"), true, false},
      {"terminal grant with tokens only", grants(R"("terminalTunnel":{"requestsToken":"a","responsesToken":"b"})"),
       true, true},
      {"terminal grant with null channels",
       grants(R"("terminalTunnel":{"requestsChannel":null,"requestsToken":"a","responsesToken":"b"})"), true, true},
      {"terminal grant without responsesToken", grants(R"("terminalTunnel":{"requestsToken":"a"})"), false, false},
      {"no strelon grant", std::string("{") + CC + "}", false, false},
      {"token of the wrong type",
       std::string(R"({"commandAndControlChannel":{"channel":"c","token":5},)") + STRELON + "}", false, false},
      {"channel null", std::string(R"({"commandAndControlChannel":{"channel":null,"token":"t"},)") + STRELON + "}",
       false, false},
      {"token given twice",
       std::string(R"({"commandAndControlChannel":{"channel":"c","token":"t","token":"u"},)") + STRELON + "}", false,
       false},
      {"empty list", "[]", false, false},
      {"not JSON", "<html>", false, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_authorize_response(c.json);
    // An ASSERT inside the loop ends the whole test at the first mismatch, so the later cases are
    // not checked. has_terminal is compared only for readable cases.
    ASSERT_EQ(r.ok(), c.readable);
    if (r.ok()) {
      EXPECT_EQ(r->terminal_tunnel.has_value(), c.has_terminal);
    }
  }
}

// Each program needs a string id, a name and a boolean hardRealtime, while unknown keys such as
// "x" are ignored. The programs key must be present and not null. An empty list is still valid.
TEST(DeviceProgramsRecord, ReadsProgramsAndRejectsWrongTypes) {
  auto r = read_device_programs(
      R"({"programs":[{"id":"p1","name":"One","hardRealtime":true,"x":0},{"id":"p2","name":"Two","hardRealtime":false}]})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->programs.size(), 2u);
  EXPECT_EQ(r->programs[0].id, "p1");
  EXPECT_EQ(r->programs[0].name, "One");
  EXPECT_TRUE(r->programs[0].hard_realtime);
  EXPECT_EQ(r->programs[1].id, "p2");
  EXPECT_FALSE(r->programs[1].hard_realtime);

  EXPECT_TRUE(read_device_programs(R"({"programs":[]})").ok());
  for (const char* bad : {R"({})", R"({"programs":null})", R"({"programs":[{"id":"p","name":"n"}]})",
                          R"({"programs":[{"id":"p","name":"n","hardRealtime":"yes"}]})",
                          R"({"programs":[{"id":1,"name":"n","hardRealtime":true}]})", R"({"programs":[7]})"}) {
    EXPECT_FALSE(read_device_programs(bad).ok()) << bad;
  }
}

// Only a string message is required and other keys are ignored. Empty text, plain text, a missing
// message, a null message and a number are all rejected.
TEST(AuthorizeErrorRecord, NeedsATextMessage) {
  auto r = read_authorize_error(R"({"message":"Invalid agent credentials","code":17})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->message, "Invalid agent credentials");
  for (const char* bad : {"", "Unauthorized", R"({})", R"({"message":null})", R"({"message":401})"}) {
    EXPECT_FALSE(read_authorize_error(bad).ok()) << bad;
  }
}

// A missing gateway becomes nullopt, but dst and dev are both required. This is why a blackhole
// route is rejected. The top level must be an array.
TEST(RouteRecord, GatewayOptionalDstAndDevRequired) {
  auto r = read_routes(
      R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]},{"dst":"192.0.2.0/24","dev":"eth0","scope":"link"}])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].gateway, "192.0.2.1");
  EXPECT_EQ((*r)[1].gateway, std::nullopt);
  EXPECT_TRUE(read_routes("[]").ok());
  for (const char* bad : {R"([{"type":"blackhole","dst":"198.51.100.0/24","flags":[]}])", R"([{"dev":"eth0"}])",
                          R"({"dst":"default","dev":"eth0"})", "not json"}) {
    EXPECT_FALSE(read_routes(bad).ok()) << bad;
  }
}

// The output has no whitespace, keys in declared field order, and quotes and newlines escaped. A
// nullopt gateway is written as null and an empty table as [].
TEST(RequestBodies, CompactJsonInFieldOrder) {
  EXPECT_EQ(to_json(BuildLogRequest{"b-1", "error", "[Agent] Done. \"quoted\"\n"}),
            R"({"buildId":"b-1","buildLogType":"error","message":"[Agent] Done. \"quoted\"\n"})");
  EXPECT_EQ(to_json(BuildStatusChangeRequest{"b-1"}), R"({"buildId":"b-1"})");
  LocalState s;
  // Entries are brace-initialized in the order destination, gateway, device.
  s.local_route_table = {{"default", "192.0.2.1", "eth0"}, {"192.0.2.0/24", std::nullopt, "eth0"}};
  EXPECT_EQ(to_json(s), R"({"localRouteTable":[{"destination":"default","gateway":"192.0.2.1","device":"eth0"},)"
                        R"({"destination":"192.0.2.0/24","gateway":null,"device":"eth0"}]})");
  EXPECT_EQ(to_json(LocalState{}), R"({"localRouteTable":[]})");
}

}  // namespace
}  // namespace velmora::parts::api
