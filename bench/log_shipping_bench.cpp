// CPU cost of shipping one container log line through the log shipping's own code: frame
// decoding, UTF-8 check, split and time filter, the program-log message, batching, the batch
// send over a real WebSocket and the position file write after each batch. 50 programs, each
// sending batches of 100 lines (the batch size of the log shipping), round robin. Process CPU
// time is measured; "us_per_line" is the figure to watch.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <optional>
#include <thread>

#include "channel_manager/manager.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/program_logs.hpp"
#include "parts/log_positions.hpp"
#include "platform/docker_engine.hpp"
#include "platform/rfc3339.hpp"
#include "platform/timing.hpp"
#include "tests/fakes/fake_channel_service.hpp"

// GCC 12 reports coroutine frames' deallocation as a mismatched delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace cm = velmora::channel_manager;
namespace pl = velmora::parts::cc::program_logs;
namespace positions = velmora::parts::program_logs;

constexpr int kPrograms = 50;
constexpr int kBatch = 100;

class NoGrants final : public cm::ChannelApiProvider {
 public:
  asio::awaitable<std::optional<std::vector<cm::ChannelGrant>>> get_channel_grants() override {
    co_return std::vector<cm::ChannelGrant>{};
  }
};

// One multiplexed stdout frame of the engine's log stream.
std::string frame(const std::string& text) {
  std::string out(8, '\0');
  out[0] = 1;
  const auto n = static_cast<std::uint32_t>(text.size());
  out[4] = static_cast<char>(n >> 24);
  out[5] = static_cast<char>(n >> 16);
  out[6] = static_cast<char>(n >> 8);
  out[7] = static_cast<char>(n);
  return out + text;
}

// range(0): 1 when every program has its channel, 0 when none has (the lines go nowhere).
void BM_ShipLines(benchmark::State& state) {
  const bool with_channels = state.range(0) != 0;
  const auto dir = std::filesystem::temp_directory_path() / ("tavrilo-bench-" + std::to_string(::getpid()));
  positions::set_positions_directory_for_tests(dir);

  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  auto run = [&](auto aw) { return asio::co_spawn(ctx, std::move(aw), asio::use_future).get(); };

  velmora::fakes::FakeChannelService service;
  cm::ChannelManager manager(std::make_shared<NoGrants>());
  auto flag = velmora::parts::cc::make_program_logs_up_to_date();
  std::vector<std::string> ids;
  for (int p = 0; p < kPrograms; ++p) {
    ids.push_back("prog-" + std::to_string(p));
    if (!with_channels) continue;
    cm::ChannelGrant g{
        service.url("/" + ids.back()), cm::program_channel_name(ids.back()), {"program-log-channel", ids.back()}};
    auto r = run([](cm::ChannelManager m, cm::ChannelGrant g,
                    velmora::parts::cc::SharedProgramLogsFlag f) -> asio::awaitable<bool> {
      auto outcome = co_await m.add_managed_channel(std::move(g), f);
      co_return !outcome;
    }(manager, g, flag));
    if (!r) {
      state.SkipWithError("cannot open the channels");
      break;
    }
  }
  auto shared = velmora::platform::make_shared_mutex(manager);
  std::vector<std::unique_ptr<pl::LogShipper>> shippers;
  for (const auto& id : ids) {
    shippers.push_back(std::make_unique<pl::LogShipper>(id, shared));
    shippers.back()->open(std::string("0"));
  }

  // Pauses scaled down (the pause after a send becomes 5 ms of sleep, which costs no CPU), while
  // the flush interval (10 ms) stays longer than a batch's handling, so batches stay whole.
  velmora::platform::timing::set_scale_for_tests(0.01);

  // The engine's bytes for one batch of lines with increasing times.
  std::int64_t nanos = velmora::platform::rfc3339::UtcTime::now().unix_nanos().value();
  auto make_bytes = [&] {
    std::string bytes;
    for (int i = 0; i < kBatch; ++i) {
      nanos += 1'000'000;
      bytes += frame(velmora::platform::rfc3339::format_nanos(nanos) + " GET /api/v1/items/" + std::to_string(i) +
                     " 200 12ms user-agent=probe/1.0 request-id=7f9c2a\n");
    }
    return bytes;
  };

  std::size_t program = 0;
  std::int64_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string bytes = make_bytes();
    state.ResumeTiming();
    pl::LogShipper& shipper = *shippers[program];
    program = (program + 1) % shippers.size();

    // The 100th line fills the batch, which then goes out; on a machine slow enough to reach the
    // flush interval first, the rest goes out as the quiet tick would send it.
    lines += run([](pl::LogShipper& shipper, const std::string& bytes) -> asio::awaitable<std::int64_t> {
      velmora::platform::LogDecoder decoder(true);
      (void)decoder.feed(bytes);
      std::int64_t n = 0;
      while (auto item = decoder.pop()) {
        co_await shipper.handle(item->text);
        ++n;
      }
      co_await shipper.flush();
      co_return n;
    }(shipper, bytes));
    if (shipper.pending() != 0) {
      state.SkipWithError("the batch did not go out");
      break;
    }
  }
  state.SetItemsProcessed(lines);
  state.counters["us_per_line"] =
      benchmark::Counter(static_cast<double>(lines) / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);

  shippers.clear();
  work.reset();
  ctx.stop();
  runner.join();
  positions::set_positions_directory_for_tests({});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  velmora::platform::timing::set_scale_for_tests(1.0);
}
BENCHMARK(BM_ShipLines)
    ->ArgName("channels")
    ->Arg(1)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
