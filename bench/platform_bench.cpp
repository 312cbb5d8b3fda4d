// Throughput of the platform helpers on the agent's hot paths: every shipped log line is
// parsed as RFC 3339 and Base64-encoded, every broker frame is read as a JSON record and
// its payload Base64-decoded, and log batches pass through bounded channels. Also how long a
// short blocking job waits behind slow ones, with and without a lane of its own.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "platform/blocking.hpp"
#include "platform/channel.hpp"
#include "platform/encoding.hpp"
#include "platform/json_record.hpp"
#include "platform/rfc3339.hpp"

namespace {

using namespace velmora::platform;

void BM_Base64EncodeLogLine(benchmark::State& state) {
  const std::string line(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(encoding::base64_encode(line));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64EncodeLogLine)->Arg(100)->Arg(4096);

void BM_Base64DecodeStrict(benchmark::State& state) {
  const std::string text = encoding::base64_encode(std::string(static_cast<std::size_t>(state.range(0)), 'y'));
  for (auto _ : state) benchmark::DoNotOptimize(encoding::base64_decode(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64DecodeStrict)->Arg(100)->Arg(4096);

void BM_Rfc3339ParseDockerTimestamp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rfc3339::parse_unix_nanos("2024-06-10T06:13:21.000000001Z"));
}
BENCHMARK(BM_Rfc3339ParseDockerTimestamp);

struct Envelope {
  std::string payload;
  std::string message_id;
  static constexpr std::string_view json_name = "Envelope";
  static Envelope read_json(json::Fields& f) {
    Envelope e;
    e.payload = f.required<std::string>("payload");
    e.message_id = f.required<std::string>("messageId");
    return e;
  }
};

void BM_ParseBrokerEnvelope(benchmark::State& state) {
  const std::string frame = R"({"payload":")" + encoding::base64_encode(std::string(512, 'z')) +
                            R"(","messageId":"CAAQAw==","publishTime":"2024-06-10T06:13:21.000Z","key":"k"})";
  for (auto _ : state) benchmark::DoNotOptimize(json::parse_record<Envelope>(frame));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_ParseBrokerEnvelope);

void BM_ChannelPassItems(benchmark::State& state) {
  constexpr int ITEMS = 10000;
  for (auto _ : state) {
    boost::asio::io_context io;
    auto ch = make_channel<int>(100);
    boost::asio::co_spawn(
        io,
        [ch]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < ITEMS; ++i) co_await ch->send(i);
          ch->close();
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [ch]() -> boost::asio::awaitable<void> {
          while (auto v = co_await ch->receive()) benchmark::DoNotOptimize(*v);
        },
        boost::asio::detached);
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * ITEMS);
}
BENCHMARK(BM_ChannelPassItems);

// How long a short job of the login's facts waits while slow jobs (children, flushes to disk;
// 4 of 50 ms each here) fill the blocking pool: on the lane of the slow jobs (argument 0) it
// queues behind them, on its own lane (1) it starts at once. Manual time: the short job's wait.
void BM_BlockingShortJobBehindSlowOnes(benchmark::State& state) {
  const Lane lane = state.range(0) == 0 ? Lane::General : Lane::LoginFacts;
  for (auto _ : state) {
    boost::asio::io_context io(1);
    for (int i = 0; i < 4; ++i) {
      boost::asio::co_spawn(
          io,
          []() -> boost::asio::awaitable<void> {
            co_await run_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
          },
          boost::asio::detached);
    }
    std::chrono::steady_clock::duration waited{};
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          const auto start = std::chrono::steady_clock::now();
          co_await run_blocking([] {}, lane);
          waited = std::chrono::steady_clock::now() - start;
        },
        boost::asio::detached);
    io.run();
    state.SetIterationTime(std::chrono::duration<double>(waited).count());
  }
}
BENCHMARK(BM_BlockingShortJobBehindSlowOnes)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);

}  // namespace
