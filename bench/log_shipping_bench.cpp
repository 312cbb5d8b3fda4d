// CPU cost of shipping one container log line through the log shipping's own code: frame
// decoding, UTF-8 check, split and time filter, the program-log message, batching, the batch
// send over a real WebSocket and the position file saves (at most one per program in the save
// interval, 100 ms at the benchmark's scale). 50 programs, each sending batches of
// 100 lines (the batch size of the log shipping), in turns. The channel service runs in a
// child process, so the process CPU time measured is the agent's side alone; "us_per_line" is
// the figure to watch.
//
// BM_ShipLines/channels:1 is the shipping as the agent does it; channels:0 the same lines for
// programs without a channel (they go nowhere). BM_RewritePositionPerLine does the same work
// the way it used to be done, reading and rewriting the position file for every line, to show
// what that costs on this machine.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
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
// A busy program sends its batches back to back, one per send pause; the programs take turns
// after this many.
constexpr int kRun = 20;

class NoGrants final : public cm::ChannelApiProvider {
 public:
  asio::awaitable<std::optional<std::vector<cm::ChannelGrant>>> get_channel_grants() override {
    co_return std::vector<cm::ChannelGrant>{};
  }
};

// The fake channel service in a child process of its own; gone when this is dropped.
class ChildChannelService {
 public:
  ChildChannelService() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_NAME, "fake-channels");
      velmora::fakes::FakeChannelService service;
      const std::string base = service.base_url() + "\n";
      (void)!::write(fds[1], base.data(), base.size());
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') base_ += c;
    ::close(fds[0]);
  }
  ~ChildChannelService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return !base_.empty(); }
  std::string url(const std::string& path) const { return base_ + path; }

 private:
  pid_t pid_ = -1;
  std::string base_;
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

// What every variant shares: the runtime, 50 programs with (or without) their channels, and the
// engine's bytes for one batch of lines with increasing times.
class Setup {
 public:
  Setup(benchmark::State& state, bool with_channels)
      : dir_(std::filesystem::temp_directory_path() / ("tavrilo-bench-" + std::to_string(::getpid()))),
        manager_(std::make_shared<NoGrants>()) {
    positions::set_positions_directory_for_tests(dir_);
    runner_ = std::thread([this] { ctx_.run(); });
    if (with_channels && !service_.ok()) {
      state.SkipWithError("cannot start the channel service");
      return;
    }
    auto flag = velmora::parts::cc::make_program_logs_up_to_date();
    for (int p = 0; p < kPrograms; ++p) {
      ids.push_back("prog-" + std::to_string(p));
      if (!with_channels) continue;
      cm::ChannelGrant g{
          service_.url("/" + ids.back()), cm::program_channel_name(ids.back()), {"program-log-channel", ids.back()}};
      auto added = run([](cm::ChannelManager m, cm::ChannelGrant g,
                          velmora::parts::cc::SharedProgramLogsFlag f) -> asio::awaitable<bool> {
        auto outcome = co_await m.add_managed_channel(std::move(g), f);
        co_return !outcome;
      }(manager_, g, flag));
      if (!added) {
        state.SkipWithError("cannot open the channels");
        return;
      }
    }
    shared = velmora::platform::make_shared_mutex(manager_);
    // Pauses scaled down (the pause after a send becomes 5 ms of sleep, which costs no CPU),
    // while the flush interval (10 ms) stays longer than a batch's handling, so batches stay whole.
    velmora::platform::timing::set_scale_for_tests(0.01);
  }
  ~Setup() {
    work_.reset();
    ctx_.stop();
    runner_.join();
    positions::set_positions_directory_for_tests({});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    velmora::platform::timing::set_scale_for_tests(1.0);
  }

  template <typename T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(ctx_, std::move(aw), asio::use_future).get();
  }

  // The engine's bytes for the next batch (made outside the measured time) and the index of the
  // program it belongs to.
  std::pair<std::string, std::size_t> next_batch(benchmark::State& state) {
    state.PauseTiming();
    std::string bytes = make_bytes();
    state.ResumeTiming();
    return {std::move(bytes), (batch_++ / kRun) % ids.size()};
  }

 private:
  std::string make_bytes() {
    std::string bytes;
    for (int i = 0; i < kBatch; ++i) {
      nanos_ += 1'000'000;
      bytes += frame(velmora::platform::rfc3339::format_nanos(nanos_) + " GET /api/v1/items/" + std::to_string(i) +
                     " 200 12ms user-agent=probe/1.0 request-id=7f9c2a\n");
    }
    return bytes;
  }

  // The runtime outlives everything that holds its sockets and timers.
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::filesystem::path dir_;
  ChildChannelService service_;
  cm::ChannelManager manager_;
  std::thread runner_;
  std::int64_t nanos_ = velmora::platform::rfc3339::UtcTime::now().unix_nanos().value();
  std::size_t batch_ = 0;

 public:
  std::vector<std::string> ids;
  cm::SharedChannelManager shared;
};

void report(benchmark::State& state, std::int64_t lines) {
  state.SetItemsProcessed(lines);
  state.counters["us_per_line"] =
      benchmark::Counter(static_cast<double>(lines) / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// range(0): 1 when every program has its channel, 0 when none has (the lines go nowhere).
void BM_ShipLines(benchmark::State& state) {
  Setup setup(state, state.range(0) != 0);
  std::vector<std::unique_ptr<pl::LogShipper>> shippers;
  for (const auto& id : setup.ids) {
    shippers.push_back(std::make_unique<pl::LogShipper>(id, setup.shared));
    shippers.back()->open(velmora::platform::rfc3339::UtcTime{});
  }
  std::int64_t lines = 0;
  for (auto _ : state) {
    const auto [bytes, program] = setup.next_batch(state);
    pl::LogShipper& shipper = *shippers[program];

    // The 100th line fills the batch, which then goes out; on a machine slow enough to reach the
    // flush interval first, the rest goes out as the quiet tick would send it.
    lines += setup.run([](pl::LogShipper& shipper, const std::string& bytes) -> asio::awaitable<std::int64_t> {
      velmora::platform::LogDecoder decoder(true);
      (void)decoder.feed(bytes);
      std::int64_t n = 0;
      while (auto item = decoder.pop()) {
        const auto stream =
            item->source == velmora::platform::LogOutput::Source::StdErr ? pl::Stream::Err : pl::Stream::Out;
        if (shipper.queue(stream, item->text)) co_await shipper.flush();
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
  report(state, lines);
  shippers.clear();
}
BENCHMARK(BM_ShipLines)
    ->ArgName("channels")
    ->Arg(1)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The former way: every line read and rewrote the program's position file before the batch went
// out in one send.
void BM_RewritePositionPerLine(benchmark::State& state) {
  Setup setup(state, true);
  const std::optional<std::string> stored = std::string("0");
  std::int64_t lines = 0;
  for (auto _ : state) {
    const auto [bytes, program] = setup.next_batch(state);
    const std::string& id = setup.ids[program];

    velmora::platform::LogDecoder decoder(true);
    (void)decoder.feed(bytes);
    std::vector<std::string> frames;
    frames.reserve(kBatch);
    while (auto item = decoder.pop()) {
      const std::string text = pl::line::to_utf8_lossy(item->text);
      const auto parts = pl::line::split(text);
      if (!parts || !pl::line::should_ship(stored, parts->first)) continue;
      frames.push_back(pl::create_payload(parts->second, parts->first).dump());
      auto loaded = positions::LogPositions::load(id);
      if (!(loaded && loaded->refresh_tailing)) setup.run(pl::update_log_position(id, std::string(parts->first)));
      ++lines;
    }
    auto sent =
        setup.run([](cm::SharedChannelManager m, std::string id, std::vector<std::string> f) -> asio::awaitable<bool> {
          auto guard = co_await m->lock();
          auto outcome = co_await guard->send_program_batch_logs(std::move(id), std::move(f));
          co_return !outcome;
        }(setup.shared, id, std::move(frames)));
    if (!sent) {
      state.SkipWithError("batch send failed");
      break;
    }
  }
  report(state, lines);
}
BENCHMARK(BM_RewritePositionPerLine)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Reading a program's position file that has grown to range(0) bytes with entries of other
// programs (files written before such entries were dropped at each save): the time it takes
// delays that program's first line.
void BM_ReadPositionFile(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavrilo-bench-positions-" + std::to_string(::getpid()));
  positions::set_positions_directory_for_tests(dir);
  std::string text = R"({"last_position":{)";
  for (int i = 0; text.size() < static_cast<std::size_t>(state.range(0)); ++i) {
    text += "\"program-" + std::to_string(i) + R"(":{"timestamp":"1718000000)" + std::to_string(i % 1000000) + "\"},";
  }
  text += R"("app":{"timestamp":"1718000000123456"}},"refresh_tailing":false})";
  std::filesystem::create_directories(dir);
  std::ofstream(positions::position_file("app"), std::ios::binary) << text;
  for (auto _ : state) {
    auto loaded = positions::LogPositions::load("app");
    if (!loaded) {
      state.SkipWithError(loaded.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(loaded->last_position.size());
  }
  positions::set_positions_directory_for_tests({});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ReadPositionFile)->Arg(3'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
