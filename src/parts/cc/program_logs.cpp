// Coroutines here trip g++ 12's false -Wmismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "parts/cc/program_logs.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <limits>
#include <memory>

#include "channel_manager/api_response.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/config.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/durations.hpp"
#include "parts/log_positions.hpp"
#include "parts/program_id.hpp"
#include "platform/detached.hpp"
#include "platform/docker_engine.hpp"
#include "platform/interval.hpp"
#include "platform/rfc3339.hpp"
#include "platform/select.hpp"
#include "platform/timing.hpp"

namespace velmora::parts::cc::program_logs {

namespace asio = boost::asio;
using platform::timing::scaled;
using Clock = std::chrono::steady_clock;

namespace line {

std::optional<std::int64_t> parse_position(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Accumulate towards the negative side so that the most negative value is reachable.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (value < (kMin + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::int64_t since_for_position(std::string_view text) {
  const std::int64_t seconds = parse_position(text).value_or(0) / 1'000'000;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t since = seconds < kMin + 60 ? kMin : seconds - 60;
  return std::clamp<std::int64_t>(since, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
}

std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view text) {
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, blank), text.substr(blank + 1)};
}

bool should_ship(const std::optional<std::string>& stored, std::string_view time) {
  const auto t = platform::rfc3339::parse(time);
  if (!t) return false;
  if (!stored) return true;
  const auto micros = parse_position(*stored);
  if (!micros) return false;
  // Instants a calendar date can name (years -262144 to 262143); positions beyond are refused.
  constexpr std::int64_t kMinSeconds = -8'334'601'228'800;
  constexpr std::int64_t kMaxSeconds = 8'210'266'876'799;
  const auto position = platform::rfc3339::UtcTime::from_unix_micros(*micros);
  if (position.seconds < kMinSeconds || position.seconds > kMaxSeconds) return false;
  return *t > position;
}

std::string to_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is replaced by one U+FFFD when it is cut short.
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      const unsigned char b = p[j];
      const unsigned char l = got == 0 ? lo : 0x80;
      const unsigned char h = got == 0 ? hi : 0xBF;
      if (b < l || b > h) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

}  // namespace line

namespace {

// Moves the program's stored position back to just before the line timed `time` (minus the
// usual 60 s), unless it already lies there or earlier; refresh_tailing is kept.
void rewind_position(const std::string& program_id, std::string_view time) {
  auto parsed = platform::rfc3339::parse(time);
  if (!parsed) return;
  parsed->seconds -= 60;
  const auto micros = parsed->unix_micros();
  if (!micros) return;
  auto loaded = parts::program_logs::LogPositions::load(program_id);
  auto positions = loaded ? std::move(loaded).value() : parts::program_logs::LogPositions{};
  if (auto it = positions.last_position.find(program_id); it != positions.last_position.end()) {
    if (auto stored = line::parse_position(it->second.timestamp); stored && *stored <= *micros) return;
  }
  positions.set_position(program_id, parts::program_logs::LogPositionData{std::to_string(*micros)});
  if (auto saved = positions.save(program_id); !saved) {
    spdlog::debug("Error saving log positions for program {}: {}", program_id, saved.error().message);
  }
}

// The read state of one tailing task between two openings of the log.
struct Tail {
  std::string program_id;
  SharedChannelManager manager;
  std::optional<std::string> stored;
  Batch batch;
  // Time of the batch's first line: where to resume when the batch does not go out.
  std::string batch_first_time;
  // Set once a batch did not go out: the stored position then stays before its first line for
  // the rest of this opening, so the lines after it are sent again when the log is reopened.
  bool pinned = false;
  Clock::time_point last_flush;

  void drop_batch() {
    if (!batch.empty() && !pinned) {
      rewind_position(program_id, batch_first_time);
      pinned = true;
    }
    batch.clear();
  }

  asio::awaitable<void> flush() {
    const bool shipped = co_await send_batch_logs(program_id, manager, batch);
    if (shipped) {
      batch.clear();
    } else {
      drop_batch();
    }
    last_flush = Clock::now();
  }

  asio::awaitable<void> handle(const std::string& bytes) {
    const std::string text = line::to_utf8_lossy(bytes);
    const auto parts = line::split(text);
    if (!parts) co_return;
    const auto [time, body] = *parts;
    if (!line::should_ship(stored, time)) co_return;
    if (batch.empty()) batch_first_time = std::string(time);
    batch.emplace_back(create_payload(body, time).dump(), std::string(body));
    auto loaded = parts::program_logs::LogPositions::load(program_id);
    const bool refresh_tailing = loaded && loaded->refresh_tailing;
    if (!refresh_tailing && !pinned) update_log_position(program_id, time);
    if (batch.size() > 99 || Clock::now() - last_flush >= scaled(durations::LOG_FLUSH_INTERVAL)) co_await flush();
  }
};

}  // namespace

asio::awaitable<platform::Status> start_program_logs(SharedChannelManager manager,
                                                     platform::WatchReceiver<bool> shutdown) {
  spdlog::info("Starting fetching and sending program logs for any active program channels.");
  auto docker = deploy::DockerManager::connect_with_local_defaults();
  if (!docker) co_return platform::Error{docker.error().display()};
  auto containers = co_await docker->list_containers();
  if (!containers) co_return platform::Error{containers.error().display()};

  api::AgentApi agent_api{config::AgentConfig(), {}};
  auto programs = co_await agent_api.get_device_programs();
  if (!programs) {
    spdlog::error("Could not get remote state, so didn't start program logging.");
    co_return platform::ok_status();
  }
  const auto ex = co_await asio::this_coro::executor;
  for (const auto& program : programs->programs) {
    if (!containers->contains(program.id)) continue;
    if (!program_id::check(program.id, "log tailing")) continue;
    asio::co_spawn(ex, program_task(program.id, manager, shutdown),
                   platform::detached_logged("log tailing of " + program.id));
  }
  for (;;) {
    if (!co_await shutdown.changed()) break;
    if (shutdown.borrow()) {
      spdlog::debug("Shutdown signal received for program logs, exiting.");
      break;
    }
  }
  spdlog::info("Stopped fetching and sending program logs.");
  co_return platform::ok_status();
}

asio::awaitable<void> program_task(std::string program_id, SharedChannelManager manager,
                                   platform::WatchReceiver<bool> shutdown) {
  auto winner = co_await platform::select(tail_logs(std::move(program_id), std::move(manager)), shutdown.changed());
  if (winner.index() == 1 && shutdown.borrow()) spdlog::debug("Cancellation signal received for program logs.");
}

asio::awaitable<void> tail_logs(std::string program_id, SharedChannelManager manager) {
  auto engine = platform::DockerEngine::connect_with_local_defaults(scaled(durations::DOCKER_REQUEST_TIMEOUT));
  if (!engine) {
    spdlog::error("Failed to connect to Docker: {}", engine.error().display());
    co_return;
  }
  {
    auto inspected = co_await engine->inspect_container(program_id);
    if (!inspected || !inspected->running) co_return;
  }
  Tail tail{program_id, std::move(manager), {}, {}, {}, false, {}};
  for (;;) {
    // Open the log where the stored position says.
    auto loaded = parts::program_logs::LogPositions::load(program_id);
    tail.stored.reset();
    if (loaded) {
      if (auto it = loaded->last_position.find(program_id); it != loaded->last_position.end()) {
        tail.stored = it->second.timestamp;
      }
    }
    platform::LogOptions options;
    options.follow = true;
    options.stdout_ = true;
    options.stderr_ = true;
    options.timestamps = true;
    options.tail = "all";
    options.until = 0;
    options.since = 0;
    if (tail.stored) {
      const std::int64_t seconds = line::parse_position(*tail.stored).value_or(0) / 1'000'000;
      spdlog::debug("Backtracking logs for program_id: {} with the position timestamp: {}", program_id, seconds);
      co_await platform::sleep_for(scaled(durations::LOG_BACKTRACK_WAIT));
      options.since = line::since_for_position(*tail.stored);
    }
    auto opened = co_await engine->logs(program_id, std::move(options));
    tail.batch.clear();
    tail.pinned = false;
    tail.last_flush = Clock::now();
    if (!opened) {
      spdlog::debug("Error fetching logs: {}", opened.error().display());
      // Without a stored position the reopening would not pause at all; a failing engine
      // must not be asked in a tight loop.
      if (!tail.stored) co_await platform::sleep_for(scaled(durations::LOG_REOPEN_PAUSE));
      continue;
    }
    std::unique_ptr<platform::LogStream> stream = std::move(opened).value();
    bool ended = false;
    bool reopen = false;
    while (!reopen) {
      if (ended) {
        co_await platform::sleep_for(scaled(durations::LOG_FLUSH_INTERVAL));
        if (!tail.batch.empty()) co_await tail.flush();
        continue;
      }
      auto event = co_await stream->next_within(scaled(durations::LOG_FLUSH_INTERVAL));
      using Kind = platform::LogStream::Event::Kind;
      switch (event.kind) {
        case Kind::TimedOut:
          if (!tail.batch.empty()) co_await tail.flush();
          break;
        case Kind::End:
          ended = true;
          break;
        case Kind::Error:
          spdlog::debug("Error fetching logs: {}", event.error.display());
          tail.drop_batch();
          stream.reset();
          reopen = true;
          if (!tail.stored) co_await platform::sleep_for(scaled(durations::LOG_REOPEN_PAUSE));
          break;
        case Kind::Output: {
          using Source = platform::LogOutput::Source;
          const auto source = event.output.source;
          if (source == Source::StdOut || source == Source::StdErr) co_await tail.handle(event.output.text);
          break;
        }
      }
    }
  }
}

asio::awaitable<bool> send_batch_logs(std::string program_id, SharedChannelManager manager, const Batch& batch) {
  auto guard = co_await manager->lock();
  bool present = false;
  {
    auto map = co_await guard->sockets->lock();
    present = map->contains(channel_manager::program_channel_name(program_id));
  }
  if (!present) co_return false;
  std::vector<std::string> frames;
  frames.reserve(batch.size());
  for (const auto& entry : batch) frames.push_back(entry.first);
  auto outcome = co_await guard->send_program_batch_logs(program_id, std::move(frames));
  guard.unlock();
  if (!outcome) {
    for (const auto& entry : batch)
      spdlog::debug("Sent Docker log to cloud for program_id {}: {}", program_id, entry.second);
  } else {
    spdlog::debug("Failed to send batch logs for program_id: {}, Error: {}", program_id, outcome->debug());
  }
  co_await platform::sleep_for(scaled(durations::LOG_SEND_PAUSE));
  co_return !outcome;
}

asio::awaitable<ChannelOutcome> send_log(std::string program_id, std::string line, SharedChannelManager manager) {
  if (!program_id::check(program_id, "sending a log line")) co_return std::nullopt;
  auto guard = co_await manager->lock();
  bool present = false;
  {
    auto map = co_await guard->sockets->lock();
    present = map->contains(channel_manager::program_channel_name(program_id));
  }
  if (!present) co_return std::nullopt;
  const auto parts = line::split(line);
  if (!parts) co_return std::nullopt;
  std::string time(parts->first);
  std::string body(parts->second);
  auto outcome = co_await guard->send_program_log(program_id, body, std::move(time));
  if (!outcome) {
    guard.unlock();
    spdlog::debug("Sent Docker log to cloud for program_id {}: {}", program_id, body);
    co_await platform::sleep_for(scaled(durations::LOG_SEND_PAUSE));
    co_return std::nullopt;
  }
  spdlog::debug("Failed to send log: {} to channel: {}, Error: {}", line, program_id, outcome->debug());
  guard.unlock();
  co_return outcome;
}

}  // namespace velmora::parts::cc::program_logs
