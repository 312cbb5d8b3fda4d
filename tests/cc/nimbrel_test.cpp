/*
 * Tests the command-and-control link. It first checks URL building, subscription naming,
 * acknowledgement frames and payload decoding as plain functions, then the running worker loop
 * against a fake cloud and a fake broker. NimbrelLink answers the login with GRANTS, points the
 * gateway base at the fake broker, installs handlers that record or block, and starts
 * start_nimbrel_worker_loop on two threads. Tests publish frames through the broker and then wait
 * on its consumers, its acknowledgements and the recorded dispatches. set_scale_for_tests shrinks
 * or restores the link's durations, so waits in each test are fractions of the real ones.
 */
#include "parts/cc/nimbrel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/encoding.hpp"
#include "platform/interval.hpp"
#include "tests/cloud/cloud_env.hpp"
#include "tests/fakes/fake_broker.hpp"
#include "tests/support/log_capture.hpp"
#include "web_server.hpp"

namespace velmora::parts::cc::cc_handler {
namespace {

using fakes::CloudAnswer;
using fakes::FakeBroker;
using platform::encoding::base64_encode;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The topic and the subscription name are appended as path segments, then a fixed query with the
// token last, form-encoded: '+', '/' and '=' become %2B, %2F and %3D, a space becomes '+' and '&'
// becomes %26. A base containing a space does not give an ok result.
TEST(ConsumerUrl, QueryPairsInOrderAndFormEncoded) {
  const struct {
    std::string token;
    std::string query;
  } cases[] = {
      {"plain", "subscriptionType=Key_Shared&receiverQueueSize=50&token=plain"},
      {"a+b/c=", "subscriptionType=Key_Shared&receiverQueueSize=50&token=a%2Bb%2Fc%3D"},
      {"sp ace&x", "subscriptionType=Key_Shared&receiverQueueSize=50&token=sp+ace%26x"},
  };
  for (const auto& c : cases) {
    auto url = consumer_url("wss://gw.example/ws/v2/consumer/persistent/t/n", "topic-1", "AbCdEfGh12", c.token);
    ASSERT_TRUE(url.ok()) << c.token;
    EXPECT_EQ(*url, "wss://gw.example/ws/v2/consumer/persistent/t/n/topic-1/AbCdEfGh12?" + c.query);
  }
  EXPECT_FALSE(consumer_url("wss://gw example", "t", "s", "k").ok());
}

// Checks the length of 10, an alphabet of ASCII letters and digits only, and that two calls in a
// row differ.
TEST(SubscriptionName, TenAlphanumericCharactersFreshEachTime) {
  const std::string a = random_subscription_name();
  const std::string b = random_subscription_name();
  for (const auto& name : {a, b}) {
    EXPECT_EQ(name.size(), 10u);
    EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos)
        << name;
  }
  EXPECT_NE(a, b);
}

// The frame is compact JSON with ack before messageId. A quote and a backslash in the id are
// escaped as JSON escapes them.
TEST(Acknowledgement, CompactWithTheIdEscaped) {
  EXPECT_EQ(acknowledgement("CAAQAw=="), R"({"ack":true,"messageId":"CAAQAw=="})");
  EXPECT_EQ(acknowledgement("a\"b\\c"), R"({"ack":true,"messageId":"a\"b\\c"})");
}

// Unpadded input whose length is a multiple of four decodes: "eyJ0" gives {"t and the 16-character
// text gives {"type":"x"}. The 15-character text and non-base64 characters fail. The decoded bytes
// must then be valid UTF-8, so a lone 0xFF, the overlong C0 80 and the surrogate ED A0 80 are all
// refused.
TEST(MessageEnvelope, DecodesStrictBase64ThenUtf8) {
  const struct {
    std::string payload;
    bool ok;
    std::string result;  // the text, or the start of the error
  } cases[] = {
      {base64_encode(R"({"type":"x"})"), true, R"({"type":"x"})"},
      {base64_encode("caf\xC3\xA9"), true, "caf\xC3\xA9"},
      {"eyJ0", true, "{\"t"},
      {"eyJ0eXBlIjoieCJ9", true, R"({"type":"x"})"},
      {"not base64!", false, "Message envelope base64 decode error: "},
      {"eyJ0eXBlIjoieCJ", false, "Message envelope base64 decode error: "},
      {base64_encode("ab\xFF"), false, "Could not convert decoded bytes to utf8: "},
      {base64_encode("\xC0\x80"), false, "Could not convert decoded bytes to utf8: "},
      {base64_encode("\xED\xA0\x80"), false, "Could not convert decoded bytes to utf8: "},
  };
  for (const auto& c : cases) {
    MessageEnvelope e{c.payload, "id"};
    auto text = e.decode_payload();
    ASSERT_EQ(text.ok(), c.ok) << c.payload;
    if (c.ok) {
      EXPECT_EQ(*text, c.result);
    } else {
      // Only the prefix is fixed. The rest of the message comes from the decoder.
      EXPECT_EQ(text.error().message.rfind(c.result, 0), 0u) << text.error().message;
    }
  }
}

// The channel token "tok+/=" holds characters that form encoding must change. The subscribe test
// uses this to check the query and to check that the raw token never reaches the log.
constexpr const char* GRANTS = R"({"commandAndControlChannel":{"channel":"cc-topic","token":"tok+/="},)"
                               R"("strelonTunnel":{"consumerToken":"c","producerToken":"p"}})";

// A deployment that lasts as long as the test holds it.
std::atomic<bool> hold_deployment{false}, in_deployment{false};
// in_deployment tells the test the handler has begun. The handler then polls hold_deployment every
// millisecond, so clearing the flag, as TearDown does, lets it finish.
boost::asio::awaitable<void> held_deployment(nlohmann::json, ChannelManagerHandle, SharedProgramLogsFlag) {
  in_deployment = true;
  while (hold_deployment) co_await platform::sleep_for(std::chrono::milliseconds(1));
  in_deployment = false;
}

// The three link tasks on a two-thread runtime, against the fake cloud and the fake broker,
// with every pacing scaled down 20 times.
class NimbrelLink : public cloud_test::CloudEnv {
 protected:
  // A scale of 0.05 makes every duration 20 times shorter. The gateway variable is set before
  // settings::reload_for_tests so the reloaded settings point at the fake broker. Handlers start
  // from default_command_handlers and only remove, deploy and overview are replaced.
  void SetUp() override {
    CloudEnv::SetUp();
    platform::timing::set_scale_for_tests(0.05);
    ::setenv("TAVRILO_COMMAND_GATEWAY_BASE", broker_.consumer_base().c_str(), 1);
    settings::reload_for_tests();
    cloud().set_answer("POST", "/agent/authenticate", CloudAnswer::json(GRANTS));

    CommandHandlers handlers = default_command_handlers();
    handlers.remove_program = [this](nlohmann::json data, SharedProgramLogsFlag) -> boost::asio::awaitable<void> {
      record("remove " + data.dump());
      co_return;
    };
    handlers.deploy_advise = held_deployment;
    // The overview handler records first, then waits while hold_handler_ is set, with in_handler_
    // showing that it is inside.
    handlers.program_overview = [this]() -> boost::asio::awaitable<void> {
      record("overview");
      in_handler_ = true;
      while (hold_handler_) co_await platform::sleep_for(std::chrono::milliseconds(1));
      in_handler_ = false;
    };
    set_command_handlers_for_tests(handlers);
  }

  // hold_deployment is cleared before the context stops so a held deployment can run to its end.
  // The threads are joined before the handlers and the environment are reset, so no task sees them
  // change under it.
  void TearDown() override {
    hold_deployment = false;
    ctx_.stop();
    for (auto& t : threads_) t.join();
    set_command_handlers_for_tests(std::nullopt);
    ::unsetenv("TAVRILO_COMMAND_GATEWAY_BASE");
    CloudEnv::TearDown();
  }

  // mode_ is made fresh on each start. The worker loop is spawned before the threads run, and the
  // two threads share one io_context.
  void start(ConnectionMode initial = ConnectionMode::Online) {
    mode_ = platform::make_shared_mutex(initial);
    start_nimbrel_worker_loop(ctx_.get_executor(), mode_, nullptr, make_program_logs_up_to_date());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }

  void record(std::string what) {
    std::lock_guard lock(m_);
    dispatched_.push_back(std::move(what));
  }
  std::vector<std::string> dispatched() {
    std::lock_guard lock(m_);
    return dispatched_;
  }

  std::vector<std::string> ack_frames() {
    std::vector<std::string> out;
    for (const auto& a : broker_.acks()) out.push_back(a.frame);
    return out;
  }

  // Waits until the broker holds at least count consumers on cc-topic. A count of 2 therefore
  // means the link has connected a second time.
  bool connected(std::size_t count = 1) {
    return FakeBroker::wait_until([&] { return broker_.consumers("cc-topic").size() >= count; });
  }

  // Builds a command with the given type and an empty data object, e.g. command("deploy:advise")
  // gives {"type":"deploy:advise","data":{}}.
  static std::string command(std::string_view type) { return R"({"type":")" + std::string(type) + R"(","data":{}})"; }

  FakeBroker broker_;
  boost::asio::io_context ctx_;
  // Keeps ctx_.run from returning while no task is queued, so the threads stay up until TearDown
  // calls stop.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::vector<std::thread> threads_;
  SharedConnectionMode mode_;
  std::mutex m_;
  std::vector<std::string> dispatched_;
  std::atomic<bool> hold_handler_{false}, in_handler_{false};
};

// The subscription name has 10 characters and the query carries the GRANTS token form-encoded.
// Both published commands are acknowledged in publish order, with the quote in id"2 escaped, but
// only the overview reaches a handler. The unknown type is logged instead.
TEST_F(NimbrelLink, SubscribesWithTheLoginGrantAndAcknowledgesEachCommandAfterDispatch) {
  testing::LogCapture logs;
  start();
  ASSERT_TRUE(connected());
  const auto consumer = broker_.consumers("cc-topic").front();
  EXPECT_EQ(consumer.subscription.size(), 10u);
  EXPECT_EQ(consumer.query, "subscriptionType=Key_Shared&receiverQueueSize=50&token=tok%2B%2F%3D");

  broker_.publish("cc-topic", command("request:program-overview"), "id-1");
  broker_.publish("cc-topic", command("no:such-type"), "id\"2");
  ASSERT_TRUE(FakeBroker::wait_until([&] { return broker_.acks().size() >= 2; }));
  EXPECT_EQ(ack_frames(),
            (std::vector<std::string>{R"({"ack":true,"messageId":"id-1"})", R"({"ack":true,"messageId":"id\"2"})"}));
  EXPECT_EQ(dispatched(), std::vector<std::string>{"overview"});
  EXPECT_TRUE(logs.contains("INFO: Sent ACK for message"));
  EXPECT_TRUE(logs.contains("ERROR: A message with an unsupported type arrived."));
  EXPECT_TRUE(logs.contains("INFO: Connecting to command and control channel cc-topic at " + broker_.consumer_base()));
  // No log line may contain the raw token.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("tok+/="), std::string::npos) << line;
}

// The local page's "/state" and every other user of the connection mode get it at once, whatever
// the link does: the keeper between its connection checks (real durations: a 2 s turn), the
// reader while a deployment is handled.
TEST_F(NimbrelLink, TheStatePageAnswersAtOnceWhileTheKeeperWaitsAndWhileADeploymentIsHandled) {
  // Real durations, so the keeper's 2 s turn really passes during the idle loop below.
  platform::timing::set_scale_for_tests(1.0);
  start();
  ASSERT_TRUE(connected());
  // Port 0 lets the system choose a free port. The page reads the same mode_ the link uses.
  web_server::WebServer page("127.0.0.1", 0, mode_);
  // The aim is 100 ms; the bound leaves room for a loaded machine and stays far below a
  // keeper's turn.
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(250ms * platform::timing::test_slowdown());
  // The bound is 250 ms times the test slowdown, so it grows on a slower test build while staying
  // below the keeper's turn. The request runs on ctx_, so it shares the link's two threads.
  const auto state_answered_within_bound = [&](const std::string& when) {
    const auto asked = Clock::now();
    auto answer = boost::asio::co_spawn(ctx_, page.handle_request("/state"), boost::asio::use_future);
    const bool in_time = answer.wait_for(bound) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "/state " << when << " took "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()
                         << " ms";
    if (in_time) {
      EXPECT_EQ(answer.get().body, R"({"state":"online"})") << when;
    }
  };
  // Takes the mode lock and drops it at once. Being granted within the bound shows that nothing in
  // the link holds the lock for long.
  const auto mode_granted_within_bound = [&] {
    auto granted = boost::asio::co_spawn(
        ctx_, [this]() -> boost::asio::awaitable<void> { auto guard = co_await mode_->lock(); },
        boost::asio::use_future);
    return granted.wait_for(bound) == std::future_status::ready;
  };

  // Over more than one turn of the keeper.
  for (int i = 0; i < 12; ++i) {
    // 12 checks 200 ms apart cover 2.4 s, more than one 2 s turn of the keeper.
    state_answered_within_bound("while the link is idle");
    std::this_thread::sleep_for(200ms);
  }

  // The deployment handler now stays inside until the flag is cleared. Waiting for in_deployment
  // makes sure the checks below run while it is held.
  hold_deployment = true;
  broker_.publish("cc-topic", command("deploy:advise"), "deploy");
  ASSERT_TRUE(FakeBroker::wait_until([&] { return in_deployment.load(); }));
  for (int i = 0; i < 3; ++i) {
    state_answered_within_bound("while a deployment is handled");
    std::this_thread::sleep_for(100ms);
  }
  // The mode checker's write would get the lock too.
  EXPECT_TRUE(mode_granted_within_bound());
  // The deployment is acknowledged once it has been handled, not before.
  EXPECT_TRUE(broker_.acks().empty());
  // Releasing the deployment lets the reader finish dispatch and send its one acknowledgement.
  hold_deployment = false;
  ASSERT_TRUE(FakeBroker::wait_until([&] { return broker_.acks().size() == 1; }));
  EXPECT_EQ(ack_frames(), std::vector<std::string>{R"({"ack":true,"messageId":"deploy"})"});
}

// Commands published one after the other, each once the one before was acknowledged: every one
// is acknowledged within a second of its publish, the fiftieth as the first, and one after an
// idle minute too (the broker's Pongs of that minute do not hold it up). With the durations
// scaled down, the second is scaled with them.
struct SequenceCase {
  // Shown by PrintTo and used as the instance name.
  const char* name;
  double scale;  // 1: the link's real durations
  int before_idle;
  std::chrono::seconds idle;  // scaled
  int after_idle;
};

// Lets gtest print a case by its name rather than its bytes.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class CommandSequence : public NimbrelLink, public ::testing::WithParamInterface<SequenceCase> {
 protected:
  // Publishes `count` commands in sequence; false at the first one not acknowledged in time.
  bool publish_in_sequence(int count) {
    // The bound is one second scaled, e.g. 100 ms at a scale of 0.1.
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(platform::timing::scaled(1s));
    for (int i = 0; i < count; ++i) {
      // published_ runs on across calls, so ids continue after the idle: with 10 before, the later
      // ones are seq-10 to seq-12.
      const std::size_t n = published_++;
      broker_.publish("cc-topic", command("request:program-overview"), "seq-" + std::to_string(n));
      // More than n acknowledgements means command n's has arrived.
      if (!FakeBroker::wait_until([&] { return broker_.acks().size() > n; }, bound)) {
        ADD_FAILURE() << "command " << n << " is not acknowledged within " << bound.count() << " ms of its publish";
        return false;
      }
      // The n-th acknowledgement must carry the n-th id, so acknowledgements keep publish order.
      EXPECT_EQ(broker_.acks()[n].message_id, "seq-" + std::to_string(n));
    }
    return true;
  }

  std::size_t published_ = 0;
};

TEST_P(CommandSequence, EachCommandIsAcknowledgedWithinASecondOfItsPublish) {
  const SequenceCase& c = GetParam();
  platform::timing::set_scale_for_tests(c.scale);
  start();
  ASSERT_TRUE(connected());
  ASSERT_TRUE(publish_in_sequence(c.before_idle));
  // The idle is scaled too: 60 s at a scale of 0.1 is 6 s real.
  std::this_thread::sleep_for(platform::timing::scaled(c.idle));
  ASSERT_TRUE(publish_in_sequence(c.after_idle));
  // Still a single consumer, so the link did not reconnect during the idle.
  EXPECT_EQ(broker_.consumers("cc-topic").size(), 1u);
}

// The first case uses real durations and 50 commands with no idle. The second uses a scale of 0.1,
// 10 commands, a 60 s idle and 3 more.
INSTANTIATE_TEST_SUITE_P(Link, CommandSequence,
                         ::testing::Values(SequenceCase{"FiftyAtRealDurations", 1.0, 50, 0s, 0},
                                           SequenceCase{"AfterAnIdleMinute", 0.1, 10, 60s, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NimbrelLink, UnacknowledgedFrames) {
  testing::LogCapture logs;
  start();
  ASSERT_TRUE(connected());
  // Each frame is followed by an acknowledged command, which shows it has been handled.
  std::vector<std::string> expected_acks;
  // expected_acks holds only the sentinels' acknowledgements. Its size numbers each sentinel and
  // is the acknowledgement count to wait for.
  auto send_then_sentinel = [&](auto send) {
    send();
    const std::string id = "sentinel-" + std::to_string(expected_acks.size());
    broker_.publish("cc-topic", command("request:program-overview"), id);
    expected_acks.push_back(R"({"ack":true,"messageId":")" + id + R"("})");
    ASSERT_TRUE(FakeBroker::wait_until([&] { return broker_.acks().size() == expected_acks.size(); }));
  };
  // Removal is dispatched but never acknowledged; so are commands without a string type.
  send_then_sentinel(
      [&] { broker_.publish("cc-topic", R"({"type":"request:remove-program","data":{"programId":"p1"}})", "rm"); });
  // A non-string type and a top-level array are dispatched but not acknowledged, as the removal
  // is.
  send_then_sentinel([&] { broker_.publish("cc-topic", R"({"type":5})", "no-type"); });
  send_then_sentinel([&] { broker_.publish("cc-topic", "[1,2]", "not-object"); });
  // Frames that are no envelope, or carry a payload that does not decode, are not dispatched.
  send_then_sentinel([&] { broker_.publish_raw("cc-topic", "not json"); });
  // An envelope without a payload is not dispatched.
  send_then_sentinel([&] { broker_.publish_raw("cc-topic", R"({"messageId":"m"})"); });
  send_then_sentinel([&] { broker_.publish_raw("cc-topic", R"({"payload":"@@","messageId":"bad64"})"); });
  send_then_sentinel(
      [&] { broker_.publish_raw("cc-topic", R"({"payload":")" + base64_encode("\xFF") + R"(","messageId":"bad8"})"); });
  // Only the seven sentinels were acknowledged, in order.
  EXPECT_EQ(ack_frames(), expected_acks);
  EXPECT_EQ(dispatched().front(), R"(remove {"programId":"p1"})");
  // One removal plus one overview for each sentinel, eight in all.
  EXPECT_EQ(dispatched().size(), 1u + expected_acks.size());
  std::size_t undecodable = 0;
  // Exactly two of the raw frames are expected to log "Unable to decode JSON".
  for (const auto& m : logs.messages()) undecodable += m == "INFO: Unable to decode JSON";
  EXPECT_EQ(undecodable, 2u);
  bool base64_error = false, utf8_error = false;
  for (const auto& m : logs.messages()) {
    base64_error |= m.rfind("INFO: Error: Message envelope base64 decode error: ", 0) == 0;
    utf8_error |= m.rfind("INFO: Error: Could not convert decoded bytes to utf8: ", 0) == 0;
  }
  EXPECT_TRUE(base64_error);
  EXPECT_TRUE(utf8_error);
}

// A message the broker has delivered again and again (each time the agent went down while
// handling it, say) could end the agent for ever: past five redeliveries it is acknowledged
// without being handled, with an ERROR line naming it.
TEST_F(NimbrelLink, AMessageRedeliveredMoreThanFiveTimesIsAcknowledgedWithoutBeingHandled) {
  testing::LogCapture logs;
  start();
  ASSERT_TRUE(connected());
  // Builds a full envelope with a base64 payload, an empty properties object and the given
  // redeliveryCount.
  const auto frame = [](const std::string& command, const std::string& id, int redeliveries) {
    return nlohmann::json{{"payload", base64_encode(command)},
                          {"messageId", id},
                          {"properties", nlohmann::json::object()},
                          {"redeliveryCount", redeliveries}}
        .dump();
  };
  // Five redeliveries are still handled, six or more are not. The check applies to a removal and
  // to a frame without a type too, and each of them gets an acknowledgement.
  const struct {
    std::string command;
    std::string id;
    int redeliveries;
    bool handled;
    std::string line;  // the ERROR line when it is not handled
  } cases[] = {
      {command("request:program-overview"), "fifth", 5, true, ""},
      {command("request:program-overview"), "sixth", 6, false,
       R"(ERROR: Command "request:program-overview" (message "sixth") was delivered 6 times before: )"
       "acknowledged without handling it."},
      {R"({"type":"request:remove-program","data":{"programId":"p1"}})", "removal", 40, false,
       R"(ERROR: Command "request:remove-program" (message "removal") was delivered 40 times before: )"
       "acknowledged without handling it."},
      {"[1,2]", "no-type", 7, false,
       R"(ERROR: Command without a type (message "no-type") was delivered 7 times before: )"
       "acknowledged without handling it."},
  };
  std::vector<std::string> expected_acks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::size_t dispatched_before = dispatched().size();
    broker_.publish_raw("cc-topic", frame(c.command, c.id, c.redeliveries));
    expected_acks.push_back(R"({"ack":true,"messageId":")" + c.id + R"("})");
    ASSERT_TRUE(FakeBroker::wait_until([&] { return broker_.acks().size() == expected_acks.size(); }));
    EXPECT_EQ(ack_frames(), expected_acks);
    // The dispatch count grows by one only for a handled case.
    EXPECT_EQ(dispatched().size(), dispatched_before + (c.handled ? 1 : 0));
    if (!c.handled) {
      EXPECT_TRUE(logs.contains(c.line)) << ::testing::PrintToString(logs.messages());
    }
  }
}

TEST_F(NimbrelLink, SilentBrokerIsDroppedAfterFourPingsAndResubscribedUnderANewName) {
  testing::LogCapture logs;
  // Pings go unanswered from the start, so the first connection is dropped and a second one
  // follows.
  broker_.answer_pings(false);
  start();
  ASSERT_TRUE(connected());
  ASSERT_TRUE(connected(2));
  EXPECT_TRUE(logs.contains("INFO: Maximum pings of 3 lost"));
  const auto consumers = broker_.consumers("cc-topic");
  EXPECT_NE(consumers[0].subscription, consumers[1].subscription);
  // Each connection had its own login, and the first one got exactly four pings.
  EXPECT_GE(cloud().requests_to("POST", "/agent/authenticate").size(), 2u);
  // Count the Ping frames that the first consumer received.
  std::size_t pings = 0;
  for (const auto& f : consumers[0].received) pings += f.kind == fakes::WsFrame::Kind::Ping;
  EXPECT_EQ(pings, 4u);
}

TEST_F(NimbrelLink, AnsweredPingsKeepTheConnection) {
  testing::LogCapture logs;
  start();
  ASSERT_TRUE(connected());
  // Well over four ping periods.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // One consumer throughout, so answered pings never cause a reconnection.
  EXPECT_EQ(broker_.consumers("cc-topic").size(), 1u);
  EXPECT_FALSE(logs.contains("INFO: Maximum pings of 3 lost"));
}

TEST_F(NimbrelLink, ConnectionEndedByTheBrokerIsReplacedWithAFreshLogin) {
  testing::LogCapture logs;
  start();
  ASSERT_TRUE(connected());
  // After the broker ends every connection, a second consumer must appear with a new login.
  broker_.drop_connections();
  ASSERT_TRUE(connected(2));
  EXPECT_GE(cloud().requests_to("POST", "/agent/authenticate").size(), 2u);
  // The new connection carries commands as the first did.
  broker_.publish("cc-topic", command("request:program-overview"), "after");
  // The acknowledgement must arrive on the newest consumer's connection.
  ASSERT_TRUE(FakeBroker::wait_until([&] { return !broker_.acks().empty(); }));
  EXPECT_EQ(broker_.acks().front().connection, broker_.consumers("cc-topic").back().id);
}

TEST_F(NimbrelLink, FailedLoginIsReportedAndRetried) {
  testing::LogCapture logs;
  // Every login is refused with 401. Two login attempts within 5 s show the retry, and no consumer
  // is ever made.
  cloud().set_answer("POST", "/agent/authenticate", CloudAnswer::json(R"({"message":"no"})", 401));
  start();
  ASSERT_TRUE(cloud().wait_for_requests(2, std::chrono::seconds(5), "POST", "/agent/authenticate"));
  EXPECT_TRUE(logs.contains("INFO: Reconnecting"));
  EXPECT_TRUE(logs.contains("ERROR: Cannot connect to API to open command and control link."));
  EXPECT_TRUE(broker_.consumers("cc-topic").empty());
}

TEST_F(NimbrelLink, RefusedConnectionIsReported) {
  testing::LogCapture logs;
  // The broker refuses the socket with 403. The test waits until a refusal is seen and the
  // matching error line is logged.
  broker_.refuse_connections(403);
  start();
  ASSERT_TRUE(FakeBroker::wait_until([&] { return !broker_.refused().empty(); }));
  ASSERT_TRUE(FakeBroker::wait_until([&] {
    for (const auto& m : logs.messages()) {
      if (m.rfind("ERROR: Could not create web socket connection: ", 0) == 0) return true;
    }
    return false;
  }));
}

TEST_F(NimbrelLink, AutonomousModeNeitherLogsInNorConnectsUntilTheModeTurnsOnline) {
  // Starts autonomous. For 300 ms there must be neither a cloud request nor a broker connection.
  start(ConnectionMode::Autonomous);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(cloud().requests().empty());
  EXPECT_TRUE(broker_.connections().empty());

  // The idle link wakes for the change of mode: it logs in, subscribes and reads commands.
  boost::asio::co_spawn(
      ctx_,
      [this]() -> boost::asio::awaitable<void> {
        // Switches the mode through the same lock the link uses, on the link's context.
        auto guard = co_await mode_->lock();
        *guard = ConnectionMode::Online;
      },
      boost::asio::detached);
  ASSERT_TRUE(connected());
  // Published without a message id. The test checks only that it is dispatched.
  broker_.publish("cc-topic", command("request:program-overview"));
  ASSERT_TRUE(FakeBroker::wait_until([&] { return !dispatched().empty(); }));
  EXPECT_EQ(dispatched().front(), "overview");
}

}  // namespace
}  // namespace velmora::parts::cc::cc_handler
