#include "parts/strelon_link.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "parts/backoff.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/strelon.hpp"
#include "platform/encoding.hpp"
#include "platform/interval.hpp"
#include "platform/timing.hpp"
#include "tests/cloud/cloud_env.hpp"
#include "tests/fakes/fake_broker.hpp"
#include "tests/strelon/local_service.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::parts::strelon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::encoding::base64_decode;
using platform::encoding::base64_encode;

TEST(StrelonLinkText, AcknowledgementsEscapeTheIdAndKeepOrdinaryOnesUnchanged) {
  const std::pair<std::string, std::string> cases[] = {
      {"m-1", R"({"messageId":"m-1"})"},
      {"CAEQ1AEYACAA", R"({"messageId":"CAEQ1AEYACAA"})"},
      {R"(a"b\c)", R"({"messageId":"a\"b\\c"})"},
      {"", R"({"messageId":""})"},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(ack_text(id), text) << id;
}

TEST(StrelonLinkText, AddressesCarryTopicsAndTokens) {
  EXPECT_EQ(consumer_url("wss://b/ws/c", "agent-7", "ey.J-x_y"),
            "wss://b/ws/c/strelon-requests-agent-7/agent-agent-7?token=ey.J-x_y&subscriptionType=Failover");
  // Tokens are form-encoded like every query value of the broker links, names are encoded as
  // path segments: no value can change the address's structure.
  EXPECT_EQ(producer_url("wss://b/ws/p", "tok=="), "wss://b/ws/p/strelon-upstream?token=tok%3D%3D");
  EXPECT_EQ(consumer_url("wss://b", "a/b?c", "t&subscriptionType=Shared#x+y %"),
            "wss://b/strelon-requests-a%2Fb%3Fc/agent-a%2Fb%3Fc?token=t%26subscriptionType%3DShared%23x%2By+%25"
            "&subscriptionType=Failover");
}

TEST(StrelonLinkText, LargeMessageNoticeStartsAboveOneMillionBytes) {
  EXPECT_FALSE(large_message_notice(1'000'000));
  EXPECT_EQ(large_message_notice(1'000'001),
            "Strelon tunnel: writing large message to producer sink (1000001 bytes, 1.0MB)");
  EXPECT_EQ(large_message_notice(67'108'864),
            "Strelon tunnel: writing large message to producer sink (67108864 bytes, 64.0MB)");
}

TEST(StrelonLinkText, ReceiptPreviewCutsAtACharacterBoundary) {
  const std::string a119(119, 'a'), a120(120, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"short", "short"},
      {a120, a120},
      {a120 + "b", a120},
      {a120 + "\xC3\xA9", a120},                                               // a character starts at byte 120
      {a119 + "\xC3\xA9" + std::string(179, 'z'), a119},                       // 300 bytes, byte 120 inside "é"
      {std::string(118, 'a') + "\xE2\x82\xAC" + "zz", std::string(118, 'a')},  // "€" covers bytes 118..120
  };
  for (const auto& [text, preview] : cases) EXPECT_EQ(receipt_preview(text), preview) << text.size();
}

TEST(StrelonLinkText, LoggedFramesHideThePayload) {
  EXPECT_EQ(loggable_frame(R"({"messageId":"m1","payload":"QXV0aG9yaXphdGlvbg==","publishTime":"t"})"),
            R"({"messageId":"m1","payload":"<20 bytes>","publishTime":"t"})");
  EXPECT_EQ(loggable_frame("not json"), "not json");
}

TEST(Backoff, DoublesUpToTheCapAndResets) {
  Backoff b;
  std::vector<long> seen;
  for (int i = 0; i < 8; ++i) {
    seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.current()).count());
    b.grow();
  }
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));
  b.reset();
  EXPECT_EQ(b.current(), 1s);

  platform::timing::set_scale_for_tests(0.0001);
  cloud_test::run([&]() -> asio::awaitable<int> {
    co_await b.wait();
    co_await b.fail();
    co_return 0;
  }());
  platform::timing::set_scale_for_tests(1.0);
  EXPECT_EQ(b.current(), 2s);  // wait() left it alone, fail() doubled it
}

const std::string LOGIN_ANSWER = R"({"commandAndControlChannel":{"channel":"cc","token":"cc-token"},)"
                                 R"("strelonTunnel":{"consumerToken":"ctok-1","producerToken":"ptok-1"}})";
const std::string REQUEST_TOPIC = "strelon-requests-agent-7";

// The supervisor against the fake cloud (login) and the fake broker, with durations scaled
// by 1/100: the back-off's 1 s is 10 ms, the mode poll 50 ms.
class StrelonLink : public cloud_test::CloudEnv {
 protected:
  void SetUp() override {
    CloudEnv::SetUp();
    broker_.emplace();
    ::setenv("TAVRILO_BROKER_CONSUMER_BASE", broker_->consumer_base().c_str(), 1);
    ::setenv("TAVRILO_BROKER_PRODUCER_BASE", broker_->producer_base().c_str(), 1);
    settings::reload_for_tests();
    platform::timing::set_scale_for_tests(0.01);
    cloud().set_answer("POST", "/agent/authenticate", fakes::CloudAnswer::json(LOGIN_ANSWER));
  }

  void TearDown() override {
    stop();
    broker_.reset();
    ::unsetenv("TAVRILO_BROKER_CONSUMER_BASE");
    ::unsetenv("TAVRILO_BROKER_PRODUCER_BASE");
    CloudEnv::TearDown();
  }

  void set_mode(cc::ConnectionMode mode) {
    auto guard = mode_->try_lock();
    ASSERT_TRUE(guard);
    **guard = mode;
  }

  void start() {
    ctx_.emplace(2);
    asio::co_spawn(*ctx_, strelon_tunnel_task(mode_), [this](std::exception_ptr) { ended_ = true; });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_->run(); });
  }

  void stop() {
    if (!ctx_) return;
    ctx_->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    ctx_.reset();
  }

  static bool wait_for(const std::function<bool()>& condition) { return fakes::FakeBroker::wait_until(condition, 10s); }

  std::size_t open_count(const std::vector<fakes::BrokerConnection>& list) {
    std::size_t n = 0;
    for (const auto& c : list) n += c.open ? 1 : 0;
    return n;
  }
  std::vector<fakes::BrokerConnection> consumers() { return broker_->consumers(REQUEST_TOPIC); }
  std::vector<fakes::BrokerConnection> producers() { return broker_->producers(std::string(RESPONSE_TOPIC)); }
  // True once n consumer and n producer connections were made and the newest of each is open.
  bool connected_times(std::size_t n) {
    return wait_for([&] {
      const auto c = consumers(), p = producers();
      return c.size() == n && p.size() == n && c.back().open && p.back().open;
    });
  }
  std::size_t logins() { return cloud().requests_to("POST", "/agent/authenticate").size(); }

  static std::size_t count(const testing::LogCapture& logs, const std::string& message) {
    std::size_t n = 0;
    for (const auto& m : logs.messages()) n += m == message ? 1 : 0;
    return n;
  }

  testing::LogCapture logs_;
  std::optional<fakes::FakeBroker> broker_;
  cc::SharedConnectionMode mode_ = platform::make_shared_mutex(cc::ConnectionMode::Online);
  std::optional<asio::io_context> ctx_;
  std::vector<std::thread> threads_;
  std::atomic<bool> ended_{false};
};

TEST_F(StrelonLink, AnEmptyAgentIdLogsOnceAndTheTaskEnds) {
  cloud_test::write_file(dir_ / "config/default.yml", "agent_id: \"\"\nagent_secret: s3cret\n");
  cloud_test::run([&]() -> asio::awaitable<int> {
    co_await strelon_tunnel_task(mode_);
    co_return 0;
  }());
  EXPECT_EQ(count(logs_, "ERROR: Strelon tunnel: no agent_id configured, not starting"), 1u);
  EXPECT_TRUE(cloud().requests().empty());
  EXPECT_TRUE(broker_->connections().empty());
}

// The link reads the configuration when it starts, once the agent already runs: a read that
// fails then (no descriptor free, the file being replaced) is tried again, and never ends the
// agent.
TEST_F(StrelonLink, AConfigurationUnreadableAtItsStartIsReadAgain) {
  const auto file = dir_ / "config/default.yml", away = dir_ / "config/away.yml";
  std::filesystem::rename(file, away);
  start();
  ASSERT_TRUE(wait_for([&] {
    for (const auto& m : logs_.messages()) {
      if (m.starts_with("ERROR: Strelon tunnel: could not read the configuration: TVX-E10007 - ")) return true;
    }
    return false;
  }));
  std::filesystem::rename(away, file);
  ASSERT_TRUE(connected_times(1));
}

TEST_F(StrelonLink, AutonomousModeWaitsWithoutLoggingIn) {
  set_mode(cc::ConnectionMode::Autonomous);
  start();
  ASSERT_TRUE(wait_for([&] { return count(logs_, "DEBUG: Strelon tunnel: autonomous mode, waiting...") >= 3; }));
  EXPECT_EQ(logins(), 0u);
  EXPECT_TRUE(broker_->connections().empty());
  EXPECT_TRUE(logs_.contains("INFO: Strelon tunnel starting for agent_id=agent-7"));

  set_mode(cc::ConnectionMode::Online);
  ASSERT_TRUE(connected_times(1));
  EXPECT_EQ(logins(), 1u);
}

TEST_F(StrelonLink, ConnectsWithTheGrantedTokensAndNeverLogsThem) {
  start();
  ASSERT_TRUE(connected_times(1));
  const auto consumer = consumers().at(0);
  EXPECT_EQ(consumer.topic, broker_->topic_name(REQUEST_TOPIC));
  EXPECT_EQ(consumer.subscription, "agent-agent-7");
  EXPECT_EQ(consumer.query, "token=ctok-1&subscriptionType=Failover");
  const auto producer = producers().at(0);
  EXPECT_EQ(producer.query, "token=ptok-1");
  ASSERT_TRUE(wait_for([&] { return logs_.contains("INFO: Strelon tunnel connected"); }));
  EXPECT_TRUE(
      logs_.contains("INFO: Strelon tunnel connecting consumer=strelon-requests-agent-7 producer=strelon-upstream"));
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.find("ctok-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("ptok-1"), std::string::npos) << line;
  }
}

// Both sockets answer the broker's pings with the same payload and ping the broker every
// (scaled) 60 s with an empty payload.
TEST_F(StrelonLink, BothSocketsAnswerPingsAndPingTheBroker) {
  start();
  ASSERT_TRUE(connected_times(1));
  broker_->send_ping("hello");
  auto has = [&](const fakes::BrokerConnection& c, fakes::WsFrame::Kind kind, const std::string& data) {
    for (const auto& f : c.received) {
      if (f.kind == kind && f.data == data) return true;
    }
    return false;
  };
  for (auto kind : {fakes::WsFrame::Kind::Pong, fakes::WsFrame::Kind::Ping}) {
    const std::string data = kind == fakes::WsFrame::Kind::Pong ? "hello" : "";
    EXPECT_TRUE(wait_for([&] { return has(consumers().at(0), kind, data) && has(producers().at(0), kind, data); }))
        << fakes::to_string(kind);
  }
}

TEST_F(StrelonLink, ARequestIsAcknowledgedBeforeItIsForwardedAndItsAnswerProduced) {
  // The fake cloud doubles as the local web service; its slow answer shows the order.
  fakes::CloudAnswer hello{.status = 200, .body = "hi", .delay = 300ms};
  cloud().set_answer("GET", "/hello", hello);
  start();
  ASSERT_TRUE(connected_times(1));

  const std::string request = nlohmann::json{
      {"type", "request"},
      {"request_id", "req-1"},
      {"guid", "g-1"},
      {"forward_url", cloud().base_url()},
      {"method", "GET"},
      {"path", "/hello"},
      {"headers",
       nlohmann::json::object()}}.dump();
  const std::string id = broker_->publish(REQUEST_TOPIC, request, "msg-1");
  ASSERT_TRUE(wait_for([&] { return !cloud().requests_to("GET", "/hello").empty(); }));
  const auto acks = broker_->acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].frame, R"({"messageId":"msg-1"})");
  EXPECT_TRUE(broker_->produced().empty());

  ASSERT_TRUE(wait_for([&] { return broker_->produced(std::string(RESPONSE_TOPIC)).size() == 1; }));
  const auto produced = broker_->produced(std::string(RESPONSE_TOPIC)).at(0);
  EXPECT_EQ(produced.context, "req-1");
  const auto answer = nlohmann::json::parse(produced.payload);
  EXPECT_EQ(answer["type"], "response");
  EXPECT_EQ(answer["request_id"], "req-1");
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["body"], base64_encode("hi"));
}

TEST_F(StrelonLink, BadFramesAreSkippedAndResponsesAcknowledgedOnly) {
  start();
  ASSERT_TRUE(connected_times(1));
  broker_->publish_raw(REQUEST_TOPIC, R"({"payload":"bm90IGpzb24","messageId":"bad-base64"})");
  broker_->publish(REQUEST_TOPIC, R"({"type":"request","request_id":"r"})", "no-guid");
  broker_->publish(REQUEST_TOPIC, R"({"type":"response","request_id":"r","status":200,"headers":{}})", "resp-1");
  ASSERT_TRUE(wait_for([&] { return !broker_->acks().empty(); }));
  std::this_thread::sleep_for(100ms);  // room for a wrong second acknowledgement

  const auto acks = broker_->acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].message_id, "resp-1");
  std::size_t warnings = 0;
  for (const auto& m : logs_.messages()) warnings += m.starts_with("WARN: Strelon tunnel: failed to unwrap message: ");
  EXPECT_EQ(warnings, 2u);
  EXPECT_TRUE(broker_->produced().empty());
  EXPECT_EQ(open_count(consumers()), 1u);  // still the same connection
  EXPECT_EQ(consumers().size(), 1u);
}

TEST_F(StrelonLink, FailedLoginsBackOffAndAConnectionResetsTheBackOff) {
  platform::timing::set_scale_for_tests(0.05);  // waits of 50, 100 and 200 ms
  for (int i = 0; i < 3; ++i) cloud().push_answer("POST", "/agent/authenticate", fakes::CloudAnswer::json("{}", 500));
  start();
  // The instants at which each login is seen (polled, so up to a few ms late).
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  const auto deadline = std::chrono::steady_clock::now() + 10s * platform::timing::test_slowdown();
  while (arrivals.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    if (logins() > arrivals.size()) arrivals.push_back(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(arrivals.size(), 4u);
  const std::chrono::milliseconds waits[] = {50ms, 100ms, 200ms};
  for (int i = 0; i < 3; ++i) EXPECT_GE(arrivals[i + 1] - arrivals[i], waits[i] - 10ms) << i;
  EXPECT_EQ(count(logs_, "ERROR: Strelon tunnel: auth failed, retrying..."), 3u);
  ASSERT_TRUE(connected_times(1));

  // The consumer closes: the link waits the reset back-off and connects both sockets anew.
  broker_->close_connections(1000, "bye", consumers().at(0).id);
  ASSERT_TRUE(connected_times(2));
  EXPECT_TRUE(logs_.contains("INFO: Strelon tunnel: consumer closed"));
  EXPECT_EQ(count(logs_, "INFO: Strelon tunnel disconnected, reconnecting in 1s..."), 1u);
  EXPECT_EQ(logins(), 5u);
  ASSERT_TRUE(wait_for([&] { return open_count(consumers()) == 1; }));
}

TEST_F(StrelonLink, ALostProducerMakesTheLinkReconnect) {
  start();
  ASSERT_TRUE(connected_times(1));
  broker_->close_connections(1000, "gone", producers().at(0).id);
  ASSERT_TRUE(connected_times(2));
  EXPECT_TRUE(logs_.contains("ERROR: Strelon tunnel: producer connection lost, reconnecting"));
  EXPECT_TRUE(logs_.contains("WARN: Strelon tunnel: producer received Close frame: code 1000, reason \"gone\""));
  EXPECT_TRUE(logs_.contains("DEBUG: Strelon tunnel: writer task exiting"));
  // The old consumer is released with the rest of the connection.
  ASSERT_TRUE(wait_for([&] { return open_count(consumers()) == 1; }));
}

TEST_F(StrelonLink, ABrokenConsumerConnectionIsReplaced) {
  start();
  ASSERT_TRUE(connected_times(1));
  broker_->drop_connections(consumers().at(0).id);
  ASSERT_TRUE(connected_times(2));
  bool reported = false;
  for (const auto& m : logs_.messages()) {
    reported = reported || m.starts_with("ERROR: Strelon tunnel: consumer error: ") ||
               m == "INFO: Strelon tunnel: consumer stream ended";
  }
  EXPECT_TRUE(reported);
}

TEST_F(StrelonLink, AnswersOfRunningRequestsLeaveThroughTheOldProducerAfterTheConsumerEnds) {
  fakes::CloudAnswer slow{.status = 200, .body = "late", .delay = 400ms};
  cloud().set_answer("GET", "/slow", slow);
  start();
  ASSERT_TRUE(connected_times(1));
  const auto old_producer = producers().at(0).id;
  const std::string request = nlohmann::json{
      {"type", "request"},
      {"request_id", "req-slow"},
      {"guid", "g"},
      {"forward_url", cloud().base_url()},
      {"method", "GET"},
      {"path", "/slow"},
      {"headers",
       nlohmann::json::object()}}.dump();
  broker_->publish(REQUEST_TOPIC, request);
  ASSERT_TRUE(wait_for([&] { return !cloud().requests_to("GET", "/slow").empty(); }));
  broker_->close_connections(1000, {}, consumers().at(0).id);
  ASSERT_TRUE(connected_times(2));

  ASSERT_TRUE(wait_for([&] { return broker_->produced(std::string(RESPONSE_TOPIC)).size() == 1; }));
  const auto produced = broker_->produced(std::string(RESPONSE_TOPIC)).at(0);
  EXPECT_EQ(produced.connection, old_producer);
  EXPECT_EQ(produced.context, "req-slow");
  // With its last sender gone, the old writer ends and its connection closes.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& p : producers()) {
      if (p.id == old_producer) return !p.open;
    }
    return false;
  }));
  EXPECT_EQ(open_count(producers()), 1u);
}

// A relayed GET as the cloud publishes it.
std::string relayed_get(const std::string& request_id, const std::string& forward_url, const std::string& path) {
  return nlohmann::json{{"type", "request"},
                        {"request_id", request_id},
                        {"guid", "g"},
                        {"method", "GET"},
                        {"forward_url", forward_url},
                        {"path", path},
                        {"headers", nlohmann::json::object()}}
      .dump();
}

// The statuses of the answers produced so far, by request id.
std::map<std::string, int> answer_statuses(const fakes::FakeBroker& broker) {
  std::map<std::string, int> statuses;
  for (const auto& p : broker.produced(std::string(RESPONSE_TOPIC))) {
    statuses[p.context] = nlohmann::json::parse(p.payload)["status"];
  }
  return statuses;
}

// The connections of the local service's /hang and /stream answers under `key`.
nlohmann::json held(const LocalService& service, const std::string& key) {
  platform::HttpRequest request;
  request.url = service.base() + "/held/" + key;
  auto answer = cloud_test::run(platform::HttpClient().send(std::move(request)));
  return answer ? nlohmann::json::parse(answer->body) : nlohmann::json{{"open", -1}, {"peak", -1}};
}

// The process's descriptor limit lowered for one test (systemd's default for a service).
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A web app that accepts requests and never answers takes at most 16 requests in flight: with
// the descriptor limit at 1024, 1,100 requests to it are answered 503 at once (with a WARN
// line) beyond those 16, or 504 once the service has been silent for 60 s; an ordinary request
// to another service is answered meanwhile, and nothing runs out.
TEST_F(StrelonLink, RequestsToAHungServiceNeverTakeTheRoomOfOthers) {
  LocalService service;
  ASSERT_FALSE(service.base().empty());
  cloud().set_answer("GET", "/hello", fakes::CloudAnswer{.status = 200, .body = "hi"});
  DescriptorLimit limit(1024);
  start();
  ASSERT_TRUE(connected_times(1));
  // The service counts a connection as open until it notices the relay's hang-up, a little
  // after it. The silence a hung request is allowed (taken per request; 3 s from here) outlasts
  // the dispatch of the whole flood even on a slow build, so no request is let through in the
  // place of one just given up while the service still counts that one.
  platform::timing::set_scale_for_tests(0.05);
  constexpr int REQUESTS = 1100;
  for (int i = 0; i < REQUESTS; ++i) {
    broker_->publish(REQUEST_TOPIC, relayed_get("hung-" + std::to_string(i), service.base(), "/hang/many"));
  }
  broker_->publish(REQUEST_TOPIC, relayed_get("ordinary", cloud().base_url(), "/hello"));
  ASSERT_TRUE(wait_for([&] { return answer_statuses(*broker_).count("ordinary") > 0; }))
      << "no answer to the ordinary request";
  EXPECT_EQ(answer_statuses(*broker_)["ordinary"], 200);

  ASSERT_TRUE(fakes::FakeBroker::wait_until([&] { return answer_statuses(*broker_).size() == REQUESTS + 1; }, 30s))
      << answer_statuses(*broker_).size() << " answers";
  std::map<int, int> by_status;
  for (const auto& [id, status] : answer_statuses(*broker_)) {
    if (id != "ordinary") ++by_status[status];
  }
  EXPECT_EQ(by_status[503] + by_status[504], REQUESTS);
  EXPECT_GE(by_status[504], 16);
  EXPECT_GT(by_status[503], 0);
  EXPECT_LE(held(service, "many")["peak"], 16);
  std::size_t warned = 0;
  const std::string refused = "WARN: Strelon tunnel: 16 requests already in flight to " + service.base() +
                              " (at most 16); answering 503 for hung-";
  for (const auto& m : logs_.messages()) warned += m.starts_with(refused) ? 1 : 0;
  EXPECT_EQ(warned, static_cast<std::size_t>(by_status[503]));
}

// Four answers that never end (an event stream each) hold no room from an ordinary answer:
// it is relayed while the four are still open.
TEST_F(StrelonLink, FourEndlessStreamsNeverHoldUpAnOrdinaryAnswer) {
  LocalService service;
  ASSERT_FALSE(service.base().empty());
  // The 120 s an answer may take are 12 s here: the streams outlast the test.
  platform::timing::set_scale_for_tests(0.1);
  start();
  ASSERT_TRUE(connected_times(1));
  for (int i = 0; i < 4; ++i) {
    broker_->publish(REQUEST_TOPIC, relayed_get("stream-" + std::to_string(i), service.base(), "/stream/200/four"));
  }
  ASSERT_TRUE(wait_for([&] { return held(service, "four")["open"] == 4; }));
  broker_->publish(REQUEST_TOPIC, relayed_get("ordinary", service.base(), "/size/1000"));
  ASSERT_TRUE(wait_for([&] { return answer_statuses(*broker_).count("ordinary") > 0; }))
      << "the ordinary answer waits for the streams";
  EXPECT_EQ(answer_statuses(*broker_)["ordinary"], 200);
  EXPECT_EQ(answer_statuses(*broker_).size(), 1u) << nlohmann::json(answer_statuses(*broker_)).dump();
  EXPECT_EQ(held(service, "four")["open"], 4);
}

// A broker that stops reading the producer socket holds the answers written to it only until
// the write's time-out: then the link gives the connection up and connects anew, instead of
// keeping the writer, and the budget its answers hold, for good.
TEST_F(StrelonLink, AProducerThatStopsReadingIsGivenUp) {
  LocalService service;
  ASSERT_FALSE(service.base().empty());
  start();
  ASSERT_TRUE(connected_times(1));
  // The write's time-out (1.2 s here) was taken as the link connected; the answers' own limits
  // are taken per request, and go back to their real length so that a busy machine still reads
  // every answer in time, and fills the producer socket with them.
  platform::timing::set_scale_for_tests(1.0);
  broker_->stall(true, producers().at(0).id);
  // Answers of 4 MB each, more than the loopback socket's buffers take.
  for (int i = 0; i < 8; ++i) {
    broker_->publish(REQUEST_TOPIC,
                     relayed_get("big-" + std::to_string(i), service.base(), "/flood/length/4000000/big"));
  }
  ASSERT_TRUE(connected_times(2)) << "the link waits on a producer that takes nothing";
  bool failed = false;
  for (const auto& m : logs_.messages())
    failed = failed || m.starts_with("ERROR: Strelon tunnel: producer sink write failed: ");
  EXPECT_TRUE(failed);
}

// The writer on its own, against the broker's producer endpoint.
TEST_F(StrelonLink, TheWriterAnnouncesLargeMessagesLogsReceiptsAndEndsWithItsSenders) {
  auto queue = platform::make_channel<OutboundMessage>(OUTBOUND_CAPACITY);
  auto sender = std::make_optional<OutboundSender>(queue);
  auto [gone_tx, gone_rx] = platform::make_watch(false);
  // Producer texts of exactly 1,000,000 and 1,000,001 bytes.
  auto message = [](std::size_t size) {
    const std::string head = R"({"payload":")", tail = R"(","context":"c"})";
    return head + std::string(size - head.size() - tail.size(), 'A') + tail;
  };
  ASSERT_TRUE(queue->try_send({message(1'000'000)}));
  ASSERT_TRUE(queue->try_send({message(1'000'001)}));
  auto receipts = [&] {
    std::size_t n = 0;
    for (const auto& m : logs_.messages()) n += m.starts_with("DEBUG: Strelon tunnel: producer ack receipt: ");
    return n;
  };
  cloud_test::run([&]() -> asio::awaitable<int> {
    std::string url = producer_url(broker_->producer_base(), "ptok");
    auto options = tunnel_socket_options();
    auto producer = co_await platform::ws::connect(std::move(url), std::move(options));
    EXPECT_TRUE(producer);
    if (!producer) co_return 0;
    auto [r, w] = std::move(*producer).split();
    auto writer = writer_task(std::move(r), std::move(w), queue, std::move(gone_tx));
    // Drop the only sender once both receipts are in: the writer then drains and ends.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          while (broker_->produced().size() < 2 || receipts() < 2) co_await platform::sleep_for(5ms);
          sender.reset();
        },
        asio::detached);
    co_await std::move(writer);
    co_return 0;
  }());
  EXPECT_EQ(count(logs_, "INFO: Strelon tunnel: writing large message to producer sink (1000001 bytes, 1.0MB)"), 1u);
  std::size_t notices = 0;
  for (const auto& m : logs_.messages()) notices += m.starts_with("INFO: Strelon tunnel: writing large message");
  EXPECT_EQ(notices, 1u);
  EXPECT_TRUE(logs_.contains("DEBUG: Strelon tunnel: all writer senders dropped"));
  EXPECT_TRUE(logs_.contains("DEBUG: Strelon tunnel: writer task exiting"));
  EXPECT_TRUE(gone_rx.borrow());
  EXPECT_TRUE(queue->is_closed());
}

}  // namespace
}  // namespace velmora::parts::strelon
