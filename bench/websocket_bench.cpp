// WebSocket client throughput over loopback: messages pushed by the peer and taken with
// read() (the pump, its queue and the strand hop), and echo round trips through both halves.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "platform/websocket.hpp"
#include "tests/fakes/ws_test_server.hpp"

// GCC 12 reports coroutine lambdas' frame deallocation as a mismatched delete (a false
// positive of the compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace ws = velmora::platform::ws;
using velmora::fakes::WsFrame;
using velmora::fakes::WsTestServer;
using namespace std::chrono_literals;

void run(const std::function<asio::awaitable<void>()>& body) {
  asio::io_context ioc;
  asio::co_spawn(ioc, body(), asio::detached);
  ioc.run();
}

// The peer sends a burst of 64 messages of the given size per iteration; the client reads them.
void BM_InboundMessages(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  constexpr int burst = 64;
  WsTestServer server(WsTestServer::Options{});
  std::string burst_frames;
  for (int i = 0; i < burst; ++i) burst_frames += WsTestServer::encode_frame(2, std::string(size, 'x'));
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await ws::connect(server.base_url() + "/bench");
    if (!conn.ok()) {
      state.SkipWithError(conn.error().message.c_str());
      co_return;
    }
    while (server.connections().empty()) co_await conn->read(1ms);
    auto peer = server.connections()[0];
    for (auto _ : state) {
      peer->send_raw(burst_frames);
      for (int i = 0; i < burst; ++i) {
        auto item = co_await conn->read(5s);
        if (!item || item->kind != ws::ItemKind::Binary) {
          state.SkipWithError("unexpected item");
          co_return;
        }
        benchmark::DoNotOptimize(item->data.data());
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * burst * static_cast<std::int64_t>(size));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * burst);
  });
}
BENCHMARK(BM_InboundMessages)->Arg(100)->Arg(16 << 10)->Arg(1 << 20)->UseRealTime();

// One text message out through the writing half, its echo back through the reading half.
void BM_EchoRoundTrip(benchmark::State& state) {
  WsTestServer::Handlers handlers;
  handlers.on_frame = [](const velmora::fakes::WsConnectionPtr& c, const WsFrame& f) {
    if (f.kind == WsFrame::Kind::Text) c->send_text(f.data);
  };
  WsTestServer server(WsTestServer::Options{}, handlers);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await ws::connect(server.base_url() + "/bench");
    if (!conn.ok()) {
      state.SkipWithError(conn.error().message.c_str());
      co_return;
    }
    auto [reader, writer] = std::move(conn.value()).split();
    const std::string message(200, 'm');
    for (auto _ : state) {
      if (!(co_await writer.send_text(message)).ok()) {
        state.SkipWithError("send failed");
        co_return;
      }
      auto item = co_await reader.read(5s);
      if (!item || item->kind != ws::ItemKind::Text) {
        state.SkipWithError("no echo");
        co_return;
      }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  });
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime();

}  // namespace
