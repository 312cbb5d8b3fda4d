/*
 * Exercises the WebSocket client against an in-process fake server: connecting with options, the
 * order and kinds of items read, the frames the server receives, the close handshake, split
 * halves, time-outs, queue back-pressure, size limits, TLS name checks and connect errors. Most
 * tests run for both ws and wss through a suite parameterized on TLS. Each test body is a
 * coroutine driven by run on its own io_context. Inside it, CO_ASSERT stands in for gtest's
 * ASSERT, and eventually polls the server's state without blocking that io_context.
 */
#include "platform/websocket.hpp"

// GCC 12 reports coroutine lambdas' frame deallocation as a mismatched delete (a false
// positive of the compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <thread>

#include "tests/fakes/test_pki.hpp"
#include "tests/fakes/ws_test_server.hpp"

namespace velmora::platform::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::WsFrame;
using fakes::WsTestServer;

// gtest's ASSERT macros end with a plain return, which a coroutine cannot use, so this records the
// failure and leaves with co_return instead. The do/while(0) wrapper lets it stand as one
// statement after an if without braces.
#define CO_ASSERT(cond)                        \
  do {                                         \
    if (!(cond)) {                             \
      ADD_FAILURE() << "assertion: " << #cond; \
      co_return;                               \
    }                                          \
  } while (0)

// Runs one test body as a coroutine on a fresh io_context, on this thread and `extra_threads`
// more.
void run(std::function<asio::awaitable<void>()> body, int extra_threads = 0) {
  // The completion handler keeps any exception that escapes the body. It is rethrown only after
  // every thread has left run() and been joined, so it fails the test on the calling thread.
  // ioc.run() returns on each thread once the body and everything it spawned have finished.
  asio::io_context ioc;
  std::exception_ptr failure;
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> threads;
  for (int i = 0; i < extra_threads; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Polls without blocking the io_context that runs the client.
asio::awaitable<bool> eventually(std::function<bool()> condition, std::chrono::milliseconds timeout = 5s) {
  // The condition is checked before any wait, so a condition already true returns at once;
  // otherwise it is retried every 2ms until the deadline passes. A timer rather than a sleep keeps
  // the thread free to run the client's handlers on the same io_context, which the condition may
  // be waiting for.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// The two empty members stand where ChecksTheServerNameOverTls and ConnectFailures pass a
// certificate and a key of their own.
WsTestServer::Options server_options(bool tls) {
  if (tls) fakes::test_pki();  // trusts the test CA through SSL_CERT_FILE
  return WsTestServer::Options{tls, {}, {}};
}

class WebSocketBothSchemes : public ::testing::TestWithParam<bool> {};
// false runs each test over ws and true over wss, and the lambda names the instances after the
// scheme.
INSTANTIATE_TEST_SUITE_P(Schemes, WebSocketBothSchemes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_P(WebSocketBothSchemes, DeliversEveryItemKindInOrderAndAnswersPings) {
  WsTestServer server(server_options(GetParam()));
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect(server.base_url() + "/items");
    CO_ASSERT(conn.ok());
    CO_ASSERT(co_await eventually([&] { return server.connections().size() == 1; }));
    auto peer = server.connections()[0];
    peer->send_text("hello");
    peer->send_binary(std::string("\x00\x01\xff", 3));
    peer->send_ping("are you there");
    peer->send_pong("unasked");
    peer->send_close(4001, "bye");

    struct Expected {
      ItemKind kind;
      std::string data;
      std::uint16_t code;
    };
    // Two End items are expected, because a read after End returns End again. The Close item
    // carries the code in close_code and the reason as data.
    const std::vector<Expected> expected = {
        {ItemKind::Text, "hello", 0},
        {ItemKind::Binary, std::string("\x00\x01\xff", 3), 0},
        {ItemKind::Ping, "are you there", 0},
        {ItemKind::Pong, "unasked", 0},
        {ItemKind::Close, "bye", 4001},
        {ItemKind::End, "", 0},
        {ItemKind::End, "", 0},
    };
    for (const auto& want : expected) {
      // Each read is bounded by 2s, so a missing item fails the test instead of hanging it.
      auto item = co_await conn->read(2s);
      CO_ASSERT(item.has_value());
      // Kinds are compared as strings so a mismatch prints readable names.
      EXPECT_EQ(to_string(item->kind), to_string(want.kind));
      EXPECT_EQ(item->data, want.data);
      EXPECT_EQ(item->close_code, want.code);
    }
    // The ping was answered by the client with the same payload.
    auto frames = peer->frames();
    CO_ASSERT(!frames.empty());
    EXPECT_EQ(frames[0].kind, WsFrame::Kind::Pong);
    EXPECT_EQ(frames[0].data, "are you there");
  });
}

TEST_P(WebSocketBothSchemes, SendsEveryFrameKindWithPathQueryAndHeadersInOrder) {
  WsTestServer server(server_options(GetParam()));
  run([&]() -> asio::awaitable<void> {
    ConnectOptions options;
    // Headers are given out of alphabetical order and the expected list below keeps that order, so
    // the client must send them as given.
    options.headers = {{"X-Zulu", "1"}, {"X-Alpha", "two"}, {"Authorization", "Bearer t"}};
    // The query's percent escapes must reach the server unchanged, as the later check on
    // request().query shows.
    auto conn = co_await connect(server.base_url() + "/ws/v2/consumer/a/b?token=a%2Bb%3D&x=1", options);
    CO_ASSERT(conn.ok());
    EXPECT_TRUE((co_await conn->send_text("t")).ok());
    EXPECT_TRUE((co_await conn->send_binary(std::string("\0b", 2))).ok());
    EXPECT_TRUE((co_await conn->send_ping("p")).ok());
    EXPECT_TRUE((co_await conn->send_pong("q")).ok());
    EXPECT_FALSE((co_await conn->send_ping(std::string(126, 'x'))).ok());  // control payloads stop at 125
    CO_ASSERT(co_await eventually([&] {
      auto c = server.connections();
      // Exactly four frames are expected, because the refused 126-byte ping never reaches the
      // server.
      return c.size() == 1 && c[0]->frames().size() == 4;
    }));
    auto peer = server.connections()[0];
    EXPECT_EQ(peer->request().path, "/ws/v2/consumer/a/b");
    EXPECT_EQ(peer->request().query, "token=a%2Bb%3D&x=1");
    std::vector<std::string> extra;
    for (const auto& [name, value] : peer->request().headers) {
      if (name.rfind("X-", 0) == 0 || name == "Authorization") extra.push_back(name + "=" + value);
    }
    EXPECT_EQ(extra, (std::vector<std::string>{"X-Zulu=1", "X-Alpha=two", "Authorization=Bearer t"}));
    auto frames = peer->frames();
    EXPECT_EQ(frames[0].kind, WsFrame::Kind::Text);
    EXPECT_EQ(frames[1].kind, WsFrame::Kind::Binary);
    EXPECT_EQ(frames[1].data, std::string("\0b", 2));
    EXPECT_EQ(frames[2].kind, WsFrame::Kind::Ping);
    EXPECT_EQ(frames[3].kind, WsFrame::Kind::Pong);
    EXPECT_EQ(frames[3].data, "q");
  });
}

TEST_P(WebSocketBothSchemes, CloseHandshakeDeliversPeersCloseThenEnd) {
  WsTestServer server(server_options(GetParam()));
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect(server.base_url() + "/");
    CO_ASSERT(conn.ok());
    // After close(), the peer's answering Close is still delivered as an item with code 1000,
    // followed by End.
    auto status = co_await conn->close(1000, "done");
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().message);
    auto item = co_await conn->read(2s);
    CO_ASSERT(item.has_value());
    EXPECT_EQ(item->kind, ItemKind::Close);
    EXPECT_EQ(item->close_code, 1000);
    item = co_await conn->read(2s);
    CO_ASSERT(item.has_value());
    EXPECT_EQ(item->kind, ItemKind::End);
    auto peer = server.connections().at(0);
    CO_ASSERT(co_await eventually([&] { return peer->closed(); }));
    auto frames = peer->frames();
    // The client sent nothing but its Close frame, with the code and reason it was given.
    CO_ASSERT(frames.size() == 1);
    EXPECT_EQ(frames[0].kind, WsFrame::Kind::Close);
    EXPECT_EQ(frames[0].close_code, 1000);
    EXPECT_EQ(frames[0].data, "done");
  });
}

TEST_P(WebSocketBothSchemes, DroppingBothHalvesClosesWithoutHandshake) {
  WsTestServer server(server_options(GetParam()));
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect(server.base_url() + "/");
    CO_ASSERT(conn.ok());
    CO_ASSERT(co_await eventually([&] { return server.connections().size() == 1; }));
    auto peer = server.connections()[0];
    {
      // split() consumes the connection, which is why it is moved. The reader is destroyed first
      // while the writer stays.
      auto [reader, writer] = std::move(conn.value()).split();
      { auto gone = std::move(reader); }
      // The writing half alone keeps the connection open and usable.
      EXPECT_TRUE((co_await writer.send_text("still here")).ok());
      CO_ASSERT(co_await eventually([&] { return peer->frames().size() == 1; }));
      EXPECT_FALSE(peer->closed());
    }
    // Both halves have gone out of scope here, which is what makes the peer see the connection
    // closed.
    CO_ASSERT(co_await eventually([&] { return peer->closed(); }));
    EXPECT_EQ(peer->frames().size(), 1u);  // no Close frame: the socket was just shut
  });
}

TEST(WebSocket, ReadTimeOutsLeaveTheStreamUsable) {
  WsTestServer server(server_options(false));
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect(server.base_url() + "/");
    CO_ASSERT(conn.ok());
    CO_ASSERT(co_await eventually([&] { return server.connections().size() == 1; }));
    // Five reads each time out after 5ms with nothing. The text sent next still arrives, and
    // sending still works afterwards.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE((co_await conn->read(5ms)).has_value());
    server.connections()[0]->send_text("after the time-outs");
    auto item = co_await conn->read(2s);
    CO_ASSERT(item.has_value());
    EXPECT_EQ(item->kind, ItemKind::Text);
    EXPECT_EQ(item->data, "after the time-outs");
    EXPECT_TRUE((co_await conn->send_text("and writing works")).ok());
    CO_ASSERT(co_await eventually([&] { return server.connections()[0]->frames().size() == 1; }));
  });
}

TEST(WebSocket, FullQueuePausesThePumpWithoutLosingItems) {
  WsTestServer server(server_options(false));
  run([&]() -> asio::awaitable<void> {
    ConnectOptions options;
    // With room for only two items, the 50 texts sent below fill the queue long before the test
    // starts reading.
    options.queue_capacity = 2;
    auto conn = co_await connect(server.base_url() + "/", options);
    CO_ASSERT(conn.ok());
    CO_ASSERT(co_await eventually([&] { return server.connections().size() == 1; }));
    auto peer = server.connections()[0];
    for (int i = 0; i < 50; ++i) peer->send_text(std::to_string(i));
    // Nobody reads for a while: the pump stops at two queued items and waits.
    asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
    co_await pause.async_wait(asio::use_awaitable);
    // All 50 arrive in order after the pause, and the read after them times out, so nothing was
    // dropped or repeated.
    for (int i = 0; i < 50; ++i) {
      auto item = co_await conn->read(2s);
      CO_ASSERT(item.has_value());
      EXPECT_EQ(item->kind, ItemKind::Text);
      EXPECT_EQ(item->data, std::to_string(i));
    }
    EXPECT_FALSE((co_await conn->read(5ms)).has_value());
  });
}

// One task can sleep on several connections at once: each queued item and each end bumps the
// shared notice, and the items stay queued for the reader.
TEST(WebSocket, ArrivalsNoticeWakesOneSleeperForAnyOfSeveralConnections) {
  WsTestServer server(server_options(false));
  run([&]() -> asio::awaitable<void> {
    ConnectOptions options;
    // Both connections share this notice through their options.
    options.arrivals = std::make_shared<ChangeNotice>();
    auto a = co_await connect(server.base_url() + "/a", options);
    auto b = co_await connect(server.base_url() + "/b", options);
    CO_ASSERT(a.ok() && b.ok());
    CO_ASSERT(co_await eventually([&] { return server.connections().size() == 2; }));
    auto peer_of = [&](const std::string& path) {
      for (auto& c : server.connections()) {
        if (c->request().path == path) return c;
      }
      return fakes::WsConnectionPtr{};
    };
    auto notice = options.arrivals;
    // Snapshot of the version before anything arrives: any change in it means an arrival on either
    // connection.
    const auto quiet = notice->version();

    peer_of("/b")->send_text("for b");
    CO_ASSERT(co_await eventually([&] { return notice->version() != quiet; }));
    // A 0ms read takes what is already queued without waiting. Here b holds the text and a holds
    // nothing.
    auto item = co_await b->read(0ms);
    CO_ASSERT(item.has_value());
    EXPECT_EQ(item->data, "for b");
    EXPECT_FALSE((co_await a->read(0ms)).has_value());

    const auto before_drop = notice->version();
    peer_of("/a")->drop();
    CO_ASSERT(co_await eventually([&] { return notice->version() != before_drop; }));
    // The dropped connection's arrival is an Error item, queued for a's reader once the notice has
    // changed.
    item = co_await a->read(0ms);
    CO_ASSERT(item.has_value());
    EXPECT_EQ(item->kind, ItemKind::Error);
  });
}

TEST(WebSocket, EnforcesMessageAndFrameSizeLimits) {
  // encode_frame takes an opcode (1 text, 2 binary, 0 continuation, as in RFC 6455), the payload,
  // and false for a fragment that is not the last.
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // sent as raw frames
    bool accepted;
  };
  // Limits below: message 4000 bytes, frame 1000 bytes.
  const std::vector<Case> cases = {
      {"one frame at the frame limit", {WsTestServer::encode_frame(2, std::string(1000, 'a'))}, true},
      {"one frame over the frame limit", {WsTestServer::encode_frame(2, std::string(1500, 'a'))}, false},
      {"fragments within both limits",
       {WsTestServer::encode_frame(1, std::string(1000, 'a'), false),
        WsTestServer::encode_frame(0, std::string(1000, 'b'), false),
        WsTestServer::encode_frame(0, std::string(900, 'c'))},
       true},
      {"fragments over the message limit",
       {WsTestServer::encode_frame(1, std::string(1000, 'a'), false),
        WsTestServer::encode_frame(0, std::string(1000, 'b'), false),
        WsTestServer::encode_frame(0, std::string(1000, 'c'), false),
        WsTestServer::encode_frame(0, std::string(1000, 'd'), false),
        WsTestServer::encode_frame(0, std::string(10, 'e'))},
       false},
  };
  // A single 1000-byte frame is exactly at the frame limit and passes, while 1500 is over it.
  // Fragments of 1000+1000+900 = 2900 stay under 4000, while 1000×4+10 = 4010 goes over the
  // message limit although no frame exceeds 1000.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so each case starts with one new connection at index 0.
    WsTestServer server(server_options(false));
    run([&]() -> asio::awaitable<void> {
      ConnectOptions options;
      options.max_message_size = 4000;
      options.max_frame_size = 1000;
      auto conn = co_await connect(server.base_url() + "/", options);
      CO_ASSERT(conn.ok());
      CO_ASSERT(co_await eventually([&] { return server.connections().size() == 1; }));
      std::size_t total = 0;
      for (const auto& f : c.frames) {
        server.connections()[0]->send_raw(f);
        total += f.size();
      }
      auto item = co_await conn->read(2s);
      CO_ASSERT(item.has_value());
      if (c.accepted) {
        EXPECT_TRUE(item->kind == ItemKind::Text || item->kind == ItemKind::Binary) << to_string(item->kind);
        EXPECT_GT(item->data.size(), 0u);
      } else {
        // A refused message is reported as Error, and the stream then ends.
        EXPECT_EQ(item->kind, ItemKind::Error);
        item = co_await conn->read(2s);
        CO_ASSERT(item.has_value());
        EXPECT_EQ(item->kind, ItemKind::End);
      }
      (void)total;
    });
  }
}

// A read without a time-out is ended by the half's read stop, and so is every later read; the
// stop keeps nothing open and may be called after the connection is gone.
TEST(WebSocket, ReadStopEndsTheWaitingReadAndLaterOnesWithoutHoldingTheConnection) {
  WsTestServer server(server_options(false));
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect(server.base_url() + "/");
    CO_ASSERT(conn.ok());
    CO_ASSERT(co_await eventually([&] { return server.connections().size() == 1; }));
    auto peer = server.connections()[0];
    std::optional<ReadHalf::ReadStop> stop;
    {
      auto [reader, writer] = std::move(conn.value()).split();
      // The stop is kept outside the halves' scope so it can be called after they are gone.
      stop = reader.read_stop();
      auto ex = co_await asio::this_coro::executor;
      std::atomic<int> state = 0;  // 1: read under way, 2: it ended with nothing
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            // State 1 is set right before the read begins waiting, so the stop below is aimed at a
            // read already under way or about to be.
            state = 1;
            const auto item = co_await reader.read();
            if (!item) state = 2;
          },
          asio::detached);
      CO_ASSERT(co_await eventually([&] { return state.load() == 1; }));
      (*stop)();
      CO_ASSERT(co_await eventually([&] { return state.load() == 2; }));
      peer->send_text("left unread");
      // Even with text queued and a 2s time-out, reads after the stop return nothing.
      EXPECT_FALSE((co_await reader.read(2s)).has_value());
    }
    CO_ASSERT(co_await eventually([&] { return peer->closed(); }));
    (*stop)();
  });
}

TEST(WebSocket, SplitHalvesWorkFromTwoCoroutinesAtOnce) {
  // The server echoes every text frame; one coroutine writes while another reads, on an
  // io_context run by several threads.
  WsTestServer::Handlers handlers;
  handlers.on_frame = [](const fakes::WsConnectionPtr& c, const WsFrame& f) {
    if (f.kind == WsFrame::Kind::Text) c->send_text("echo " + f.data);
  };
  // TLS is on, so the halves are used concurrently over an encrypted stream.
  WsTestServer server(server_options(true), handlers);
  constexpr int count = 200;
  // The 3 extra threads make four threads run the io_context, so the two coroutines may truly run
  // at once.
  run(
      [&]() -> asio::awaitable<void> {
        auto conn = co_await connect(server.base_url() + "/");
        CO_ASSERT(conn.ok());
        auto [reader, writer] = std::move(conn.value()).split();
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> sent_ok = 0;
        std::atomic<bool> writer_done = false;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              for (int i = 0; i < count; ++i) {
                if ((co_await writer.send_text(std::to_string(i))).ok()) ++sent_ok;
                // Pings at i = 0, 10, …, 190 add 20 frames among the 200 texts. Any other items
                // they cause are skipped by the reader, which keeps only Text items.
                if (i % 10 == 0) co_await writer.send_ping("p");
              }
              writer_done = true;
            },
            asio::detached);
        std::vector<std::string> echoes;
        // Reads until 200 texts have come back, failing on Error or End. Since the server echoes
        // in order, echoes[i] must answer the i-th send.
        while (static_cast<int>(echoes.size()) < count) {
          auto item = co_await reader.read(5s);
          CO_ASSERT(item.has_value());
          if (item->kind == ItemKind::Text) echoes.push_back(item->data);
          CO_ASSERT(item->kind != ItemKind::Error && item->kind != ItemKind::End);
        }
        CO_ASSERT(co_await eventually([&] { return writer_done.load(); }));
        EXPECT_EQ(sent_ok.load(), count);
        for (int i = 0; i < count; ++i) EXPECT_EQ(echoes[i], "echo " + std::to_string(i));
      },
      3);
}

TEST(WebSocket, PeerDroppingTheConnectionGivesErrorThenEnd) {
  WsTestServer server(server_options(false));
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect(server.base_url() + "/");
    CO_ASSERT(conn.ok());
    CO_ASSERT(co_await eventually([&] { return server.connections().size() == 1; }));
    server.connections()[0]->drop();
    auto item = co_await conn->read(2s);
    CO_ASSERT(item.has_value());
    EXPECT_EQ(item->kind, ItemKind::Error);
    // The Error carries a non-empty description, and after it each read gives End.
    EXPECT_FALSE(item->data.empty());
    for (int i = 0; i < 2; ++i) {
      item = co_await conn->read(2s);
      CO_ASSERT(item.has_value());
      EXPECT_EQ(item->kind, ItemKind::End);
    }
  });
}

TEST(WebSocket, WriteTimeOutFailsTheConnectionWhenThePeerStopsReading) {
  // Sent one frame at a time, or as runs of frames in one go (where the frames that went out
  // before the time-out are counted).
  for (const bool runs : {false, true}) {
    SCOPED_TRACE(runs ? "runs of frames" : "single frames");
    WsTestServer server(server_options(false));
    run([&]() -> asio::awaitable<void> {
      ConnectOptions options;
      options.write_timeout = 200ms;
      auto conn = co_await connect(server.base_url() + "/", options);
      CO_ASSERT(conn.ok());
      CO_ASSERT(co_await eventually([&] { return server.connections().size() == 1; }));
      // A stalled peer stops reading, so the socket's buffers fill and a send eventually blocks
      // past the 200ms write time-out.
      server.connections()[0]->set_stalled(true);
      // Far more than the socket buffers hold: some send must run into the time-out.
      bool timed_out = false;
      for (int i = 0; i < 8 && !timed_out; ++i) {
        Status status = ok_status();
        if (runs) {
          // Sends sixteen 1 MiB texts (1u << 20 bytes each) per call. The single-frame branch
          // sends one 16 MiB binary, the same amount.
          std::vector<std::string> frames(16, std::string(1u << 20, 'x'));
          auto [sent, outcome] = co_await conn->send_texts(std::move(frames));
          if (!outcome.ok()) {
            // On a time-out, fewer than all 16 frames were counted as sent.
            EXPECT_LT(sent, 16u);
          }
          status = std::move(outcome);
        } else {
          status = co_await conn->send_binary(std::string(16u << 20, 'x'));
        }
        if (!status.ok()) {
          EXPECT_TRUE(status.error().timed_out) << status.error().message;
          timed_out = true;
        }
      }
      EXPECT_TRUE(timed_out);
      auto item = co_await conn->read(2s);
      CO_ASSERT(item.has_value());
      // The write time-out fails the connection as a whole, so the reader then sees Error.
      EXPECT_EQ(item->kind, ItemKind::Error);
    });
  }
}

TEST(WebSocket, ChecksTheServerNameOverTls) {
  fakes::test_pki();
  WsTestServer right(server_options(true));  // certificate for localhost and 127.0.0.1
  auto other = fakes::make_test_certificate("other-name-ws", {"other.example"}, {});
  WsTestServer wrong(WsTestServer::Options{true, other.cert, other.key});
  struct Case {
    std::string url;
    bool ok;
  };
  // The certificate is checked for a name URL and an IP URL alike. Both pass against the right
  // server, and both fail against the one made for other.example.
  const std::vector<Case> cases = {
      {"wss://localhost:" + std::to_string(right.port()) + "/", true},
      {"wss://127.0.0.1:" + std::to_string(right.port()) + "/", true},
      {"wss://localhost:" + std::to_string(wrong.port()) + "/", false},
      {"wss://127.0.0.1:" + std::to_string(wrong.port()) + "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    run([&]() -> asio::awaitable<void> {
      ConnectOptions options;
      // The 2s bound keeps a failing handshake from stalling the test.
      options.connect_timeout = 2s;
      auto conn = co_await connect(c.url, options);
      EXPECT_EQ(conn.ok(), c.ok) << (conn.ok() ? "" : conn.error().message);
    });
  }
}

TEST(WebSocket, ConnectFailures) {
  fakes::test_pki();
  // The handler answers 503 for /down and 403 for any other path, so two upgrades are refused in
  // all, as the final check counts.
  WsTestServer refusing(
      server_options(false),
      WsTestServer::Handlers{
          [](const fakes::WsUpgradeRequest& r) { return r.path == "/down" ? 503 : 403; }, {}, {}, {}});
  auto untrusted = fakes::make_test_certificate("untrusted-ws", {"localhost"}, {"127.0.0.1"}, true);
  WsTestServer untrusted_server(WsTestServer::Options{true, untrusted.cert, untrusted.key});
  WsTestServer plain(server_options(false));

  // A listener whose connections are never accepted: TCP completes, nothing ever answers.
  asio::io_context silent_ctx;
  // Port 0 picks a free port. silent_ctx is never run and nothing accepts, so the connection opens
  // at the TCP level and then nothing answers.
  asio::ip::tcp::acceptor silent(silent_ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const auto silent_port = std::to_string(silent.local_endpoint().port());

  struct Case {
    std::string url;
    std::string error_contains;
    bool timed_out;
  };
  // Refusals carry the status and its reason phrase. The silent listener and a TLS client facing a
  // plain server both end by the 300ms connect time-out with timed_out set, and the other cases
  // fail without it.
  const std::vector<Case> cases = {
      {refusing.base_url() + "/x", "HTTP 403 Forbidden", false},
      {refusing.base_url() + "/down", "HTTP 503 Service Unavailable", false},
      {"ws://127.0.0.1:" + silent_port + "/", "timed out", true},
      {"wss://127.0.0.1:" + std::to_string(untrusted_server.port()) + "/", "TLS handshake failed", false},
      // A plain server reached over TLS: both sides wait for the other, the bound ends it.
      {"wss://127.0.0.1:" + std::to_string(plain.port()) + "/", "timed out", true},
      {"http://127.0.0.1/", "Invalid URL", false},
      {"not a url", "Invalid URL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    run([&]() -> asio::awaitable<void> {
      ConnectOptions options;
      options.connect_timeout = 300ms;
      auto conn = co_await connect(c.url, options);
      CO_ASSERT(!conn.ok());
      EXPECT_NE(conn.error().message.find(c.error_contains), std::string::npos) << conn.error().message;
      EXPECT_EQ(conn.error().timed_out, c.timed_out);
    });
  }
  EXPECT_EQ(refusing.refused().size(), 2u);
}

}  // namespace
}  // namespace velmora::platform::ws
