/*
 * Exercises the fake WebSocket channel service by connecting real clients to it and checking what
 * it records and what it sends back. Each test drives its client side inside a coroutine that
 * run() spawns on a private io_context and runs to completion. Checks on the service's recorded
 * state come after run returns, or are polled with eventually(), because the service may register
 * a connection or frame after the client's call has already returned. The parameterised suite
 * repeats the recording test over plain and TLS schemes, preparing the test PKI before the TLS
 * case.
 */
#include "tests/fakes/fake_channel_service.hpp"

// GCC 12 reports coroutine lambdas' frame deallocation as a mismatched delete (a false
// positive of the compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "platform/websocket.hpp"
#include "tests/fakes/test_pki.hpp"

namespace velmora::fakes {
namespace {

namespace asio = boost::asio;
namespace ws = platform::ws;
using namespace std::chrono_literals;

// gtest's ASSERT_* macros end with a plain return, which a coroutine may not use; this records the
// failure and leaves with co_return instead, and the do/while(0) keeps it one statement inside
// if/else.
#define CO_ASSERT(cond)                        \
  do {                                         \
    if (!(cond)) {                             \
      ADD_FAILURE() << "assertion: " << #cond; \
      co_return;                               \
    }                                          \
  } while (0)

// Blocks until the body and all work it started are finished, since ioc.run returns only when
// nothing is left; an exception escaping the body reaches the completion handler and is rethrown
// here, on the test thread.
void run(std::function<asio::awaitable<void>()> body) {
  asio::io_context ioc;
  std::exception_ptr failure;
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

// Checks condition first, then every 2 ms on a timer of the current executor, so the coroutine
// yields between checks instead of blocking the thread; returns false once the deadline has passed
// with the condition still false.
asio::awaitable<bool> eventually(std::function<bool()> condition, std::chrono::milliseconds timeout = 5s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // The deadline is tested only after a failed check, so a zero timeout still checks the
    // condition once.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Pongs that arrive within `wait`.
asio::awaitable<int> pongs_within(ws::Connection& conn, std::chrono::milliseconds wait) {
  int pongs = 0;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Reads in 5 ms slices so the deadline is rechecked often; an empty result just loops, and any
    // item other than a Pong is discarded, so the loop may run up to about 5 ms past wait.
    auto item = co_await conn.read(5ms);
    if (item && item->kind == ws::ItemKind::Pong) ++pongs;
  }
  co_return pongs;
}

// A parameter of true runs the service with TLS; the name generator below labels the two cases wss
// and ws.
class FakeChannelServiceSchemes : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Schemes, FakeChannelServiceSchemes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_P(FakeChannelServiceSchemes, RecordsFramesPerConnectionAndPath) {
  if (GetParam()) test_pki();
  FakeChannelService service(FakeChannelService::Options{GetParam()});
  run([&]() -> asio::awaitable<void> {
    auto a = co_await ws::connect(service.url("/channels/program-log-channel-a?x=1"));
    auto b = co_await ws::connect(service.url("/channels/program-log-channel-b"));
    CO_ASSERT(a.ok() && b.ok());
    CO_ASSERT((co_await a->send_text(R"({"payload":"YQ=="})")).ok());
    CO_ASSERT((co_await b->send_text("b1")).ok());
    CO_ASSERT((co_await a->send_binary("bin")).ok());
    CO_ASSERT((co_await a->send_text("a2")).ok());
    CO_ASSERT((co_await a->send_ping("k")).ok());
    // Exactly one Pong must come back for the one Ping, even though other frames were sent first.
    EXPECT_EQ(co_await pongs_within(*a, 200ms), 1);
  });
  // texts() keeps only text frames, in send order, and the path is matched without the query
  // string, so the "?x=1" connection counts.
  EXPECT_EQ(service.texts("/channels/program-log-channel-a"),
            (std::vector<std::string>{R"({"payload":"YQ=="})", "a2"}));
  EXPECT_EQ(service.texts("/channels/program-log-channel-b"), (std::vector<std::string>{"b1"}));
  auto a = service.connections("/channels/program-log-channel-a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].query, "x=1");
  // The four frames keep their send order: text, binary, text, then the ping, whose payload "k" is
  // recorded as its data.
  ASSERT_EQ(a[0].frames.size(), 4u);
  EXPECT_EQ(a[0].frames[1].kind, WsFrame::Kind::Binary);
  EXPECT_EQ(a[0].frames[3].kind, WsFrame::Kind::Ping);
  EXPECT_EQ(a[0].frames[3].data, "k");
}

TEST(FakeChannelService, WithholdsPongsOnDemandPerConnectionOrForAll) {
  FakeChannelService service;
  run([&]() -> asio::awaitable<void> {
    auto quiet = co_await ws::connect(service.url("/quiet"));
    auto chatty = co_await ws::connect(service.url("/chatty"));
    CO_ASSERT(quiet.ok() && chatty.ok());
    // Waits until the service has registered both connections; otherwise the at(0) lookup below
    // could throw.
    CO_ASSERT(co_await eventually([&] { return service.connections().size() == 2; }));
    // Turns pongs off only for the quiet connection's id; chatty keeps being answered.
    service.answer_pings(false, service.connections("/quiet").at(0).id);
    CO_ASSERT((co_await quiet->send_ping()).ok());
    CO_ASSERT((co_await chatty->send_ping()).ok());
    EXPECT_EQ(co_await pongs_within(*quiet, 150ms), 0);
    EXPECT_EQ(co_await pongs_within(*chatty, 150ms), 1);

    // For all: open connections and later ones.
    service.answer_pings(false);
    // Opened after the global switch, to show that the switch also covers connections made later.
    auto later = co_await ws::connect(service.url("/later"));
    CO_ASSERT(later.ok());
    CO_ASSERT((co_await chatty->send_ping()).ok());
    CO_ASSERT((co_await later->send_ping()).ok());
    EXPECT_EQ(co_await pongs_within(*chatty, 150ms), 0);
    EXPECT_EQ(co_await pongs_within(*later, 150ms), 0);
    // The pings were still received and recorded.
    CO_ASSERT(co_await eventually([&] { return service.connections("/later").at(0).frames.size() == 1; }));
  });
}

TEST(FakeChannelService, SendsTextsDropsAndRefuses) {
  FakeChannelService service;
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await ws::connect(service.url("/c"));
    CO_ASSERT(conn.ok());
    CO_ASSERT(co_await eventually([&] { return service.connections().size() == 1; }));
    service.send_text_to_path("/c", "refresh");
    // An empty text sent by connection id must still arrive as a Text item with empty data.
    service.send_text(service.connections().at(0).id, "");
    // Both messages arrive in the order they were sent, one addressed by path and one by id.
    for (const std::string expected : {"refresh", ""}) {
      auto item = co_await conn->read(2s);
      CO_ASSERT(item.has_value());
      EXPECT_EQ(item->kind, ws::ItemKind::Text);
      EXPECT_EQ(item->data, expected);
    }
    // drop() cuts the connection without a close frame, so the client's next read yields an Error
    // item.
    service.drop();
    auto item = co_await conn->read(2s);
    CO_ASSERT(item.has_value());
    EXPECT_EQ(item->kind, ws::ItemKind::Error);
    CO_ASSERT(co_await eventually([&] { return !service.connections().at(0).open; }));
    EXPECT_TRUE(service.connections().at(0).frames.empty());  // no closing handshake

    // From here on, opening handshakes are refused with the given status, which the client's error
    // message names.
    service.refuse_connections(403);
    auto refused = co_await ws::connect(service.url("/c"));
    CO_ASSERT(!refused.ok());
    EXPECT_NE(refused.error().message.find("HTTP 403"), std::string::npos) << refused.error().message;
  });
}

}  // namespace
}  // namespace velmora::fakes
