/*
 * Tests the in-process FakeBroker against the platform WebSocket client, and the fake_broker
 * program through its standard input. Each WebSocket test builds a FakeBroker, runs a coroutine
 * body on a fresh io_context through run(), and after run() returns checks what the broker
 * recorded: acks, produced messages, connections and refusals. Inside a body, broker state is
 * polled with eventually(), because a sent frame shows up in the broker's records only some time
 * after the send completes. Text frames are read with next_text(), which skips Pings and Pongs.
 * The last test starts the built program with popen and checks one JSON answer per line.
 */
#include "tests/fakes/fake_broker.hpp"

// GCC 12 reports coroutine lambdas' frame deallocation as a mismatched delete (a false
// positive of the compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/encoding.hpp"
#include "platform/websocket.hpp"

namespace velmora::fakes {
namespace {

namespace asio = boost::asio;
namespace ws = platform::ws;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// GoogleTest's ASSERT_* macros end the function with a plain return, which a coroutine may not
// use, so this records the failure and leaves with co_return.
#define CO_ASSERT(cond)                        \
  do {                                         \
    if (!(cond)) {                             \
      ADD_FAILURE() << "assertion: " << #cond; \
      co_return;                               \
    }                                          \
  } while (0)

// The completion handler keeps any exception from the body, and it is rethrown here once ioc.run()
// has finished all work, so GoogleTest reports it against the test.
void run(std::function<asio::awaitable<void>()> body) {
  asio::io_context ioc;
  std::exception_ptr failure;
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

// Waits on a 2 ms timer instead of sleeping, so the client connection on the same io_context keeps
// running between checks. With the default 5 s, that is at most about 2500 checks before giving up
// with false.
asio::awaitable<bool> eventually(std::function<bool()> condition, std::chrono::milliseconds timeout = 5s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// The next text frame, skipping control items.
asio::awaitable<std::optional<std::string>> next_text(ws::Connection& conn) {
  // Each read waits up to 2 s. A timeout, or any item other than Text, Ping or Pong (Binary,
  // Close, Error), yields nullopt.
  for (;;) {
    auto item = co_await conn.read(2s);
    if (!item) co_return std::nullopt;
    if (item->kind == ws::ItemKind::Text) co_return item->data;
    if (item->kind != ws::ItemKind::Ping && item->kind != ws::ItemKind::Pong) co_return std::nullopt;
  }
}

TEST(FakeBroker, ConsumerGetsEnvelopesHeldAndLiveAndItsAcksAreRecorded) {
  FakeBroker broker;
  // Published before any consumer exists, so the message is held and counted as pending until a
  // consumer connects.
  const auto held_id = broker.publish("cc-agent-1", "{\"type\":\"held\"}");
  EXPECT_EQ(broker.pending("cc-agent-1"), 1u);
  run([&]() -> asio::awaitable<void> {
    // The token is percent-encoded. The test below expects query to keep it raw and query_params
    // to decode it: "a%2Bb%2F%3D" becomes "a+b/=".
    auto conn = co_await ws::connect(
        broker.consumer_base() +
        "/cc-agent-1/Sub0123456?subscriptionType=Key_Shared&receiverQueueSize=50&token=a%2Bb%2F%3D");
    CO_ASSERT(conn.ok());
    auto first = co_await next_text(*conn);
    CO_ASSERT(first.has_value());
    auto envelope = Json::parse(*first);
    EXPECT_EQ(envelope["messageId"], held_id);
    EXPECT_EQ(platform::encoding::base64_decode(envelope["payload"].get<std::string>()), "{\"type\":\"held\"}");

    // A given message id is used and returned as it is.
    const auto live_id = broker.publish("cc-agent-1", "live", "CAEQAw==");
    EXPECT_EQ(live_id, "CAEQAw==");
    auto second = co_await next_text(*conn);
    CO_ASSERT(second.has_value());
    EXPECT_EQ(Json::parse(*second)["messageId"], "CAEQAw==");

    const std::string ack = R"({"ack":true,"messageId":"CAEQAw=="})";
    CO_ASSERT((co_await conn->send_text(ack)).ok());
    // A frame that is not JSON is still recorded as an ack, with an empty message_id.
    CO_ASSERT((co_await conn->send_text("not json")).ok());
    CO_ASSERT(co_await eventually([&] { return broker.acks().size() == 2; }));
  });
  auto acks = broker.acks();
  EXPECT_EQ(acks[0].frame, R"({"ack":true,"messageId":"CAEQAw=="})");
  EXPECT_EQ(acks[0].message_id, "CAEQAw==");
  // The short topic passed to publish comes back as the full name, and the subscription is the
  // last path segment of the consumer URL.
  EXPECT_EQ(acks[0].topic, "tavrilo/agents/cc-agent-1");
  EXPECT_EQ(acks[0].subscription, "Sub0123456");
  EXPECT_EQ(acks[1].frame, "not json");
  EXPECT_EQ(acks[1].message_id, "");

  auto consumers = broker.consumers("cc-agent-1");
  ASSERT_EQ(consumers.size(), 1u);
  EXPECT_EQ(consumers[0].query, "subscriptionType=Key_Shared&receiverQueueSize=50&token=a%2Bb%2F%3D");
  const std::vector<std::pair<std::string, std::string>> params = {
      {"subscriptionType", "Key_Shared"}, {"receiverQueueSize", "50"}, {"token", "a+b/="}};
  EXPECT_EQ(consumers[0].query_params, params);
  // Delivery to the consumer clears the held message.
  EXPECT_EQ(broker.pending("cc-agent-1"), 0u);
}

TEST(FakeBroker, ProducerFramesAreRecordedAndAnsweredWithReceipts) {
  FakeBroker broker;
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await ws::connect(broker.producer_base() + "/strelon-upstream?token=tok");
    CO_ASSERT(conn.ok());
    struct Case {
      std::string frame;
      std::string result;
      std::string context;  // expected in the receipt; empty: none
    };
    // The third frame has no payload and gets "error", yet its context is still echoed. A
    // messageId appears only in "ok" receipts.
    const std::vector<Case> cases = {
        {R"({"payload":")" + platform::encoding::base64_encode("answer one") + R"(","context":"req-1"})", "ok",
         "req-1"},
        {R"({"payload":")" + platform::encoding::base64_encode("answer two") + R"("})", "ok", ""},
        {R"({"context":"req-3"})", "error", "req-3"},
    };
    for (const auto& c : cases) {
      CO_ASSERT((co_await conn->send_text(c.frame)).ok());
      auto receipt_text = co_await next_text(*conn);
      CO_ASSERT(receipt_text.has_value());
      auto receipt = Json::parse(*receipt_text);
      EXPECT_EQ(receipt["result"], c.result) << *receipt_text;
      EXPECT_EQ(receipt.contains("context"), !c.context.empty()) << *receipt_text;
      if (!c.context.empty()) {
        EXPECT_EQ(receipt["context"], c.context);
      }
      EXPECT_EQ(receipt.contains("messageId"), c.result == "ok");
    }
  });
  auto produced = broker.produced("strelon-upstream");
  ASSERT_EQ(produced.size(), 3u);
  EXPECT_EQ(produced[0].payload, "answer one");
  EXPECT_EQ(produced[0].context, "req-1");
  EXPECT_EQ(produced[1].payload, "answer two");
  EXPECT_EQ(produced[1].context, "");
  EXPECT_NE(produced[0].message_id, produced[1].message_id);
  EXPECT_EQ(broker.producers("strelon-upstream").at(0).param("token"), "tok");
  EXPECT_TRUE(broker.produced("other").empty());
}

TEST(FakeBroker, AnswersPingsUnlessToldAndStallsOnDemand) {
  FakeBroker broker;
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await ws::connect(broker.consumer_base() + "/t/s");
    CO_ASSERT(conn.ok());
    // Reads in 5 ms slices until the deadline, throwing away every item that is not a Pong, and
    // reports whether a Pong came.
    auto pong_within = [&](std::chrono::milliseconds wait) -> asio::awaitable<bool> {
      const auto deadline = std::chrono::steady_clock::now() + wait;
      while (std::chrono::steady_clock::now() < deadline) {
        auto item = co_await conn->read(5ms);
        if (item && item->kind == ws::ItemKind::Pong) co_return true;
      }
      co_return false;
    };
    CO_ASSERT((co_await conn->send_ping()).ok());
    EXPECT_TRUE(co_await pong_within(2s));

    // With answering off, the ping must go unanswered for 100 ms. Answering is switched back on
    // before the stall part of the test.
    broker.answer_pings(false);
    CO_ASSERT((co_await conn->send_ping()).ok());
    EXPECT_FALSE(co_await pong_within(100ms));
    broker.answer_pings(true);

    // While stalled, neither the ping nor the text is taken off the socket. So only the two
    // earlier pings are recorded, and nothing answers the ping.
    broker.stall(true);
    CO_ASSERT((co_await conn->send_ping("while stalled")).ok());
    CO_ASSERT((co_await conn->send_text("while stalled")).ok());
    EXPECT_FALSE(co_await pong_within(100ms));
    const auto id = broker.connections().at(0).id;
    EXPECT_EQ(broker.connections().at(0).received.size(), 2u);  // the two earlier pings only
    // Un-stalling by this connection's id lets the waiting frames through: the ping gets its Pong,
    // and the text frame is recorded as the one ack.
    broker.stall(false, id);
    EXPECT_TRUE(co_await pong_within(2s));
    CO_ASSERT(co_await eventually([&] { return broker.acks().size() == 1; }));
  });
}

TEST(FakeBroker, RefusesUpgradesOnDemandAndForUnknownPaths) {
  FakeBroker broker;
  struct Case {
    int refuse;
    std::string path;
    std::string expected;
  };
  // A non-zero refuse answers every upgrade with that status. With 0, path checks apply, and a
  // consumer path without a subscription segment or an unknown path gets 404. Every case counts as
  // refused and none as a connection.
  const std::vector<Case> cases = {
      {401, "/ws/v2/consumer/persistent/tavrilo/agents/t/s", "HTTP 401"},
      {503, "/ws/v2/producer/persistent/tavrilo/agents/t", "HTTP 503"},
      {0, "/ws/v2/consumer/persistent/tavrilo/agents/t", "HTTP 404"},  // no subscription
      {0, "/elsewhere", "HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    broker.refuse_connections(c.refuse);
    run([&]() -> asio::awaitable<void> {
      auto conn = co_await ws::connect("wss://127.0.0.1:" + std::to_string(broker.port()) + c.path);
      CO_ASSERT(!conn.ok());
      EXPECT_NE(conn.error().message.find(c.expected), std::string::npos) << conn.error().message;
    });
  }
  EXPECT_EQ(broker.refused().size(), cases.size());
  EXPECT_TRUE(broker.connections().empty());
}

TEST(FakeBroker, ClosesOrDropsConnections) {
  FakeBroker broker;
  run([&]() -> asio::awaitable<void> {
    auto closed = co_await ws::connect(broker.consumer_base() + "/t/one");
    auto dropped = co_await ws::connect(broker.producer_base() + "/t");
    CO_ASSERT(closed.ok() && dropped.ok());
    // Waits until the broker has registered both connections before reading their ids.
    CO_ASSERT(co_await eventually([&] { return broker.connections().size() == 2; }));
    const auto ids = broker.connections();
    // The closing handshake brings the client a Close item with the code and reason given. The
    // dropped connection, having no handshake, ends in an Error item.
    broker.close_connections(4000, "going away", ids[0].id);
    broker.drop_connections(ids[1].id);

    auto item = co_await closed->read(2s);
    CO_ASSERT(item.has_value());
    EXPECT_EQ(item->kind, ws::ItemKind::Close);
    EXPECT_EQ(item->close_code, 4000);
    EXPECT_EQ(item->data, "going away");
    item = co_await dropped->read(2s);
    CO_ASSERT(item.has_value());
    EXPECT_EQ(item->kind, ws::ItemKind::Error);
    // After both ends, each connection record reports itself as no longer open.
    CO_ASSERT(co_await eventually([&] {
      auto c = broker.connections();
      return !c[0].open && !c[1].open;
    }));
  });
}

// Needs the built program, so the test is skipped when the build directory is not given.
TEST(FakeBrokerProgram, IsDrivenOverItsStandardInput) {
  const char* build = std::getenv("TAVRILO_BUILD_DIR");
  if (!build) GTEST_SKIP() << "TAVRILO_BUILD_DIR not set";
  const std::string program = std::string(build) + "/tests/fake_broker";
  // The commands go in through a file; the program answers one JSON line each.
  const std::string commands = ::testing::TempDir() + "/fake_broker_commands.txt";
  {
    FILE* f = std::fopen(commands.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Five commands give six answer lines, the first being the ready line. "pending" is not a
    // command of the program and is answered with an error. "acks" is empty, and "quit" is
    // answered with ok.
    std::fputs("publish cc-1 aGVsbG8= CAEQAw==\npending\nrefuse 503\nacks\nquit\n", f);
    std::fclose(f);
  }
  FILE* out = ::popen((program + " --plain < " + commands).c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::vector<Json> lines;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out)) lines.push_back(Json::parse(buffer));
  // pclose gives the program's exit status, which is 0 after quit.
  EXPECT_EQ(::pclose(out), 0);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_GT(lines[0]["port"].get<int>(), 0);
  EXPECT_EQ(lines[0]["consumer_base"].get<std::string>().rfind("ws://127.0.0.1:", 0), 0u);
  EXPECT_EQ(lines[1]["messageId"], "CAEQAw==");
  EXPECT_TRUE(lines[2].contains("error"));  // unknown command
  EXPECT_EQ(lines[3]["ok"], true);
  EXPECT_EQ(lines[4], Json::array());
  EXPECT_EQ(lines[5]["ok"], true);
}

}  // namespace
}  // namespace velmora::fakes
