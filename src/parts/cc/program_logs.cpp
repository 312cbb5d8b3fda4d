// Coroutines here trip g++ 12's false -Wmismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "parts/cc/program_logs.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <exception>
#include <limits>
#include <memory>

#include "channel_manager/api_response.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/backoff.hpp"
#include "parts/config.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/durations.hpp"
#include "parts/log_positions.hpp"
#include "parts/program_id.hpp"
#include "parts/system_info.hpp"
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
  const std::int64_t back = std::chrono::ceil<std::chrono::seconds>(scaled(durations::LOG_RESUME_BACKTRACK)).count();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t since = seconds < kMin + back ? kMin : seconds - back;
  return std::clamp<std::int64_t>(since, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
}

std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view text) {
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, blank), text.substr(blank + 1)};
}

std::optional<platform::rfc3339::UtcTime> stored_instant(std::string_view stored) {
  const auto micros = parse_position(stored);
  if (!micros) return std::nullopt;
  // Instants a calendar date can name (years -262144 to 262143); positions beyond are refused.
  constexpr std::int64_t kMinSeconds = -8'334'601'228'800;
  constexpr std::int64_t kMaxSeconds = 8'210'266'876'799;
  const auto position = platform::rfc3339::UtcTime::from_unix_micros(*micros);
  if (position.seconds < kMinSeconds || position.seconds > kMaxSeconds) return std::nullopt;
  return position;
}

std::optional<platform::rfc3339::UtcTime> usable_position(std::string_view stored,
                                                          std::chrono::system_clock::time_point now) {
  auto position = stored_instant(stored);
  if (!position) return std::nullopt;
  const auto now_micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  if (*parse_position(stored) > now_micros) return std::nullopt;
  return position;
}

bool should_ship(const std::optional<std::string>& stored, std::string_view time) {
  const auto t = platform::rfc3339::parse(time);
  if (!t) return false;
  if (!stored) return true;
  const auto position = stored_instant(*stored);
  return position && *t > *position;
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

LogShipper::LogShipper(std::string program_id, SharedChannelManager manager)
    : program_id_(std::move(program_id)),
      manager_(std::move(manager)),
      last_flush_(Clock::now()),
      last_save_(Clock::now()) {}

void LogShipper::open(std::optional<platform::rfc3339::UtcTime> stored) {
  after_ = stored;
  batch_.clear();
  batch_last_.reset();
  batch_marks_ = {};
  pinned_ = false;
  if (std::exchange(channel_failed_, false)) sent_ = {};
  sent_before_opening_ = sent_;
  passed_ = {};
  last_flush_ = Clock::now();
}

void LogShipper::drop_batch() {
  if (batch_.empty()) return;
  // The position stays before the dropped lines for the rest of this opening.
  pinned_ = true;
  batch_.clear();
  batch_last_.reset();
  batch_marks_ = {};
}

asio::awaitable<void> LogShipper::flush() {
  if (!batch_.empty()) {
    Batch batch = std::move(batch_);
    batch_.clear();
    const auto last = std::exchange(batch_last_, std::nullopt);
    const auto marks = std::exchange(batch_marks_, {});
    const auto outcome = co_await send_batch_logs(program_id_, manager_, std::move(batch));
    // Recorded before the pause: a tailing stopped during it saves this batch's position.
    if (outcome != BatchOutcome::Sent) {
      pinned_ = true;
      channel_failed_ = true;
    } else if (!pinned_) {
      last_sent_ = last;
      saved_ = false;
      for (std::size_t i = 0; i < marks.size(); ++i) {
        if (marks[i]) sent_[i] = marks[i];
      }
    }
    if (outcome != BatchOutcome::NoChannel) co_await platform::sleep_for(scaled(durations::LOG_SEND_PAUSE));
    last_flush_ = Clock::now();
  }
  if (Clock::now() - last_save_ >= scaled(durations::LOG_POSITION_SAVE_INTERVAL)) co_await save_pending();
}

std::optional<std::chrono::nanoseconds> LogShipper::quiet_limit() const {
  if (!batch_.empty()) return scaled(durations::LOG_FLUSH_INTERVAL);
  if (!save_waiting()) return std::nullopt;
  const auto due = last_save_ + scaled(durations::LOG_POSITION_SAVE_INTERVAL);
  return std::max(std::chrono::nanoseconds::zero(),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(due - Clock::now()));
}

bool LogShipper::save_waiting() const { return !pinned_ && !saved_ && last_sent_; }

asio::awaitable<void> LogShipper::save_pending() {
  if (!save_waiting()) co_return;
  co_await save();
}

asio::awaitable<void> LogShipper::save() {
  last_save_ = Clock::now();
  auto position = resume_position(*last_sent_);
  if (!position) {
    saved_ = true;
    co_return;
  }
  // While refresh_tailing is set (the channel's keep-alive froze the position) the record is
  // left as it is.
  // Named first: g++ 12 destroys a capturing lambda twice when it is a temporary inside a
  // co_await expression.
  parts::program_logs::PositionsChange change =
      [id = program_id_, position = std::move(*position)](parts::program_logs::LogPositions& record) {
        if (record.refresh_tailing) return false;
        record.set_position(id, parts::program_logs::LogPositionData{position});
        return true;
      };
  co_await parts::program_logs::change_positions(program_id_, std::move(change));
  // Only now: a save cut short by a cancellation is made again before the tailing ends.
  saved_ = true;
}

bool LogShipper::queue(Stream stream, std::string_view bytes) {
  // Most lines are valid UTF-8 already and need no copy to be read.
  std::string repaired;
  std::string_view text = bytes;
  if (!system_info::is_valid_utf8(bytes)) {
    repaired = line::to_utf8_lossy(bytes);
    text = repaired;
  }
  const auto parts = line::split(text);
  if (!parts) return false;
  const auto [time, body] = *parts;
  const auto t = platform::rfc3339::parse(time);
  if (!t || (after_ && !(*t > *after_))) return false;
  // This line's rank among the lines of its stream with its time.
  const std::size_t i = index(stream);
  auto& passed = passed_[i];
  passed = Mark{*t, passed && passed->time == *t ? passed->rank + 1 : 1};
  // A reopened log gives again what went out before it was reopened: every line of the stream up
  // to the mark, which went out in the stream's order.
  const auto& sent = sent_before_opening_[i];
  if (sent && (passed->time < sent->time || (passed->time == sent->time && passed->rank <= sent->rank))) return false;
  batch_.frames.push_back(payload_frame(body, *t));
  // The texts serve only the debug lines written once the batch went out.
  if (spdlog::should_log(spdlog::level::debug)) batch_.bodies.emplace_back(body);
  batch_last_ = *t;
  batch_marks_[i] = passed;
  return batch_.size() > 99 || Clock::now() - last_flush_ >= scaled(durations::LOG_FLUSH_INTERVAL);
}

namespace {

// The containers, and the device programs that have one; nothing after a failure, which is
// logged.
asio::awaitable<std::optional<std::vector<std::string>>> programs_to_tail() {
  const auto not_listed = [](const auto& error) {
    spdlog::error("Could not list the containers, so didn't start program logging: {}", error.display());
  };
  auto docker = deploy::DockerManager::connect_with_local_defaults();
  if (!docker) {
    not_listed(docker.error());
    co_return std::nullopt;
  }
  auto containers = co_await docker->list_containers();
  if (!containers) {
    not_listed(containers.error());
    co_return std::nullopt;
  }
  api::AgentApi agent_api{config::AgentConfig::load(), {}};
  auto programs = co_await agent_api.get_device_programs();
  if (!programs) {
    spdlog::error("Could not get remote state, so didn't start program logging.");
    co_return std::nullopt;
  }
  std::vector<std::string> ids;
  for (const auto& program : programs->programs) {
    if (containers->contains(program.id)) ids.push_back(program.id);
  }
  co_return ids;
}

}  // namespace

asio::awaitable<platform::Status> start_program_logs(SharedChannelManager manager,
                                                     platform::WatchReceiver<bool> shutdown) {
  spdlog::info("Starting fetching and sending program logs for any active program channels.");
  // Asked again after a failure, backing off, until they come or the task is stopped: nothing
  // else may come along to restart the task.
  Backoff backoff;
  std::optional<std::vector<std::string>> ids;
  for (;;) {
    ids = co_await programs_to_tail();
    if (ids) break;
    auto woken = co_await platform::select(backoff.fail(), shutdown.changed());
    if (woken.index() == 1 && (!std::get<1>(woken) || shutdown.borrow())) {
      spdlog::info("Stopped fetching and sending program logs.");
      co_return platform::ok_status();
    }
  }
  const auto ex = co_await asio::this_coro::executor;
  for (const auto& id : *ids) {
    if (!program_id::check(id, "log tailing")) continue;
    asio::co_spawn(ex, program_task(id, manager, shutdown), platform::detached_logged("log tailing of " + id));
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

namespace {

// The position stored for the program and whether the keep-alive froze it, read when its log is
// opened; an unreadable file counts as neither.
struct Stored {
  std::optional<std::string> position;
  bool frozen = false;
};

asio::awaitable<Stored> stored_position(const std::string& program_id) {
  auto loaded = co_await parts::program_logs::read_positions(program_id);
  if (!loaded) co_return Stored{};
  auto it = loaded->last_position.find(program_id);
  if (it == loaded->last_position.end()) co_return Stored{std::nullopt, loaded->refresh_tailing};
  co_return Stored{it->second.timestamp, loaded->refresh_tailing};
}

// A freeze of the position left from before this tailing started (a channel that stopped
// answering and was replaced since, an agent that was restarted meanwhile): this tailing sends
// everything after the frozen position again, so the freeze has served its end. Lifted, so that
// the position moves on with what this tailing sends; a channel that is still silent freezes it
// again at its next keep-alive ping.
asio::awaitable<void> lift_old_freeze(const std::string& program_id) {
  // Named first: g++ 12 destroys a capturing lambda twice when it is a temporary inside a
  // co_await expression.
  parts::program_logs::PositionsChange lift = [](parts::program_logs::LogPositions& record) {
    return std::exchange(record.refresh_tailing, false);
  };
  co_await parts::program_logs::change_positions(program_id, std::move(lift));
}

enum class Restart { Started, Gone };

// After the container's log ended: looks at the container every 6 s until the engine has started
// it again (the containers' restart policy is "always") or it is gone.
asio::awaitable<Restart> wait_for_restart(platform::DockerEngine& engine, const std::string& program_id,
                                          std::string& started_at) {
  for (;;) {
    co_await platform::sleep_for(scaled(durations::LOG_BACKTRACK_WAIT));
    auto inspected = co_await engine.inspect_container(program_id);
    if (!inspected) {
      const auto& error = inspected.error();
      if (error.kind == platform::DockerError::Kind::Server && error.status_code == 404) co_return Restart::Gone;
      continue;
    }
    if (inspected->running || inspected->started_at != started_at) {
      started_at = inspected->started_at;
      co_return Restart::Started;
    }
  }
}

// Ships the log from where the stored position says, reopening it after an error and after the
// engine has restarted the container; returns when the container is gone.
asio::awaitable<void> follow_log(platform::DockerEngine& engine, LogShipper& shipper, const std::string& program_id,
                                 std::string started_at) {
  // Set when the log is reopened after a restart: the checks for it have already waited.
  bool restarted = false;
  bool first_opening = true;
  for (;;) {
    // Open the log where the stored position says.
    const Stored stored = co_await stored_position(program_id);
    if (first_opening && stored.frozen) co_await lift_old_freeze(program_id);
    first_opening = false;
    std::optional<platform::rfc3339::UtcTime> after;
    if (stored.position) {
      after = line::usable_position(*stored.position, std::chrono::system_clock::now());
      if (!after) {
        spdlog::warn(
            "The log position {} stored for program {} is later than the clock or not a time; its whole log is "
            "shipped.",
            *stored.position, program_id);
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
    if (after) {
      const std::int64_t seconds = line::parse_position(*stored.position).value_or(0) / 1'000'000;
      spdlog::debug("Backtracking logs for program_id: {} with the position timestamp: {}", program_id, seconds);
      if (!restarted) co_await platform::sleep_for(scaled(durations::LOG_BACKTRACK_WAIT));
      options.since = line::since_for_position(*stored.position);
    }
    restarted = false;
    // Without a stored position a failed log would be asked for again without any pause; a
    // failing engine must not be asked in a tight loop.
    const bool pause_before_reopening = !after;
    auto opened = co_await engine.logs(program_id, std::move(options));
    shipper.open(after);
    if (!opened) {
      spdlog::debug("Error fetching logs: {}", opened.error().display());
      if (pause_before_reopening) co_await platform::sleep_for(scaled(durations::LOG_REOPEN_PAUSE));
      continue;
    }
    std::unique_ptr<platform::LogStream> stream = std::move(opened).value();
    bool ended = false;
    bool failed = false;
    while (!ended && !failed) {
      // Two statements: GCC 12 miscompiles a co_await inside a conditional expression.
      const auto limit = shipper.quiet_limit();
      platform::LogStream::Event event;
      if (limit) {
        event = co_await stream->next_within(*limit);
      } else {
        event = co_await stream->next();
      }
      using Kind = platform::LogStream::Event::Kind;
      switch (event.kind) {
        case Kind::TimedOut:
          co_await shipper.flush();
          break;
        case Kind::End:
          ended = true;
          break;
        case Kind::Error:
          spdlog::debug("Error fetching logs: {}", event.error.display());
          shipper.drop_batch();
          failed = true;
          break;
        case Kind::Output: {
          using Source = platform::LogOutput::Source;
          const auto source = event.output.source;
          if (source != Source::StdOut && source != Source::StdErr) break;
          if (shipper.queue(source == Source::StdOut ? Stream::Out : Stream::Err, event.output.text)) {
            co_await shipper.flush();
          }
          break;
        }
      }
    }
    stream.reset();
    if (failed) {
      if (pause_before_reopening) co_await platform::sleep_for(scaled(durations::LOG_REOPEN_PAUSE));
      continue;
    }
    // The log ended: the container stopped. What is queued goes out now, and its position is
    // saved; the log is reopened from there once the engine has started the container again.
    co_await shipper.flush();
    co_await shipper.save_pending();
    if (co_await wait_for_restart(engine, program_id, started_at) == Restart::Gone) co_return;
    restarted = true;
  }
}

}  // namespace

asio::awaitable<void> tail_logs(std::string program_id, SharedChannelManager manager) {
  auto engine = platform::DockerEngine::connect_with_local_defaults(scaled(durations::DOCKER_REQUEST_TIMEOUT));
  if (!engine) {
    spdlog::error("Failed to connect to Docker: {}", engine.error().display());
    co_return;
  }
  std::string started_at;
  {
    auto inspected = co_await engine->inspect_container(program_id);
    if (!inspected || !inspected->running) co_return;
    started_at = inspected->started_at;
  }
  LogShipper shipper(program_id, std::move(manager));
  std::exception_ptr stopped;
  try {
    co_await follow_log(*engine, shipper, program_id, std::move(started_at));
  } catch (...) {
    stopped = std::current_exception();
  }
  // Cancelled (the program-logs task stopped the tailing) or failed: what went out is recorded
  // before the task ends. The cancellation has been delivered; the save is awaited in full.
  co_await asio::this_coro::reset_cancellation_state();
  co_await shipper.save_pending();
  if (stopped) std::rethrow_exception(stopped);
}

namespace {

// The manager as it stands, and whether it has the program's channel. The sends take no lock
// across their writes.
asio::awaitable<std::pair<channel_manager::ChannelManager, bool>> channels_of(const std::string& program_id,
                                                                              const SharedChannelManager& manager) {
  auto channels = co_await channel_manager::copy_of(manager);
  bool present = false;
  {
    auto map = co_await channels.sockets->lock();
    present = map->contains(channel_manager::program_channel_name(program_id));
  }
  co_return std::pair{std::move(channels), present};
}

}  // namespace

asio::awaitable<BatchOutcome> send_batch_logs(std::string program_id, SharedChannelManager manager, Batch batch) {
  auto [channels, present] = co_await channels_of(program_id, manager);
  if (!present) co_return BatchOutcome::NoChannel;
  auto outcome = co_await channels.send_program_batch_logs(program_id, std::move(batch.frames));
  if (!outcome) {
    for (const auto& body : batch.bodies)
      spdlog::debug("Sent Docker log to cloud for program_id {}: {}", program_id, body);
  } else {
    spdlog::debug("Failed to send batch logs for program_id: {}, Error: {}", program_id, outcome->debug());
  }
  co_return outcome ? BatchOutcome::Failed : BatchOutcome::Sent;
}

asio::awaitable<ChannelOutcome> send_log(std::string program_id, std::string line, SharedChannelManager manager) {
  if (!program_id::check(program_id, "sending a log line")) co_return std::nullopt;
  auto [channels, present] = co_await channels_of(program_id, manager);
  if (!present) co_return std::nullopt;
  const auto parts = line::split(line);
  if (!parts) co_return std::nullopt;
  std::string time(parts->first);
  std::string body(parts->second);
  auto outcome = co_await channels.send_program_log(program_id, body, std::move(time));
  if (!outcome) {
    spdlog::debug("Sent Docker log to cloud for program_id {}: {}", program_id, body);
    co_await platform::sleep_for(scaled(durations::LOG_SEND_PAUSE));
    co_return std::nullopt;
  }
  spdlog::debug("Failed to send log: {} to channel: {}, Error: {}", line, program_id, outcome->debug());
  co_return outcome;
}

}  // namespace velmora::parts::cc::program_logs
