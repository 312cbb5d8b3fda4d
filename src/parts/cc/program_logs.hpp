// Log shipping: follows the Docker log of every deployed program's container and ships each
// line over the program's channel as a program-log message, remembering in the program's
// log-position file how far it got so that a restarted tailing resumes there.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channel_manager/manager.hpp"
#include "platform/result.hpp"
#include "platform/rfc3339.hpp"
#include "platform/watch.hpp"

namespace velmora::parts::cc::program_logs {

using channel_manager::ChannelOutcome;
using channel_manager::SharedChannelManager;

// The program-log message of one line: {"payload": Base64 of {"body":...,"createdAt":<ns>}}.
// `createdAt` is null when the time does not parse or its nanoseconds overflow 64 bits.
nlohmann::json create_payload(std::string_view body, std::string_view time);

// The text frame of create_payload(body, time), written directly, for a time already parsed:
// the same bytes as create_payload(...).dump().
std::string payload_frame(std::string_view body, const platform::rfc3339::UtcTime& time);

// The position stored for a line timed `time`: LOG_RESUME_BACKTRACK before it, in
// microseconds since the Unix epoch, as decimal text. Nothing when that overflows.
std::optional<std::string> resume_position(platform::rfc3339::UtcTime time);

// Stores the line's time less LOG_RESUME_BACKTRACK as the program's position and clears
// refresh_tailing. An unparsable time is logged and nothing is written. Runs on the blocking
// pool, after the other reads and rewrites of the program's file.
boost::asio::awaitable<void> update_log_position(std::string program_id, std::string time);

// A batch of lines: the text frames of their program-log messages, in order, and the lines'
// texts (for the debug lines written once the batch has gone out).
struct Batch {
  std::vector<std::string> frames;
  std::vector<std::string> bodies;

  bool empty() const { return frames.empty(); }
  std::size_t size() const { return frames.size(); }
  void clear() {
    frames.clear();
    bodies.clear();
  }
};

// The two output streams of a container's log. Each stream's lines come in the order of their
// times (equal times may repeat); the two streams' lines are interleaved in no fixed order.
enum class Stream : std::uint8_t { Out, Err };

// The shipping side of one program's tailing task: filters and batches the log's lines, sends
// the batches over the program's channel and records how far they got.
//
// The position stored is always that of the last line that went out, LOG_RESUME_BACKTRACK back.
// It is kept in memory and saved at most once per LOG_POSITION_SAVE_INTERVAL while lines go
// out, and when the log ends or the tailing stops (save_pending()): every save is a durable
// file replacement on the device's flash storage. A resumed log starts LOG_RESUME_BACKTRACK
// before the stored position, so it replays at most that, the save interval and one batch.
// After a batch that did not go out (no channel, failed send, failed log) the position is not
// saved again until the log is reopened, so that its lines are sent then.
//
// What went out is also remembered per stream across reopenings of the log (a container
// restarted by the engine, a failed log), so that a reopened log, which starts before the
// stored position, does not send again what went out before: for each stream, the last line up
// to which every line of that stream went out, as its time and its rank among the lines of
// that stream with that same time. A batch that did not go out stops those marks for the rest
// of the opening. When it failed on the channel (a failed send, no channel), the marks are
// forgotten: frames written shortly before the failure may have been lost with the connection,
// so the next opening goes on from the stored position alone, which trails what went out.
class LogShipper {
 public:
  LogShipper(std::string program_id, SharedChannelManager manager);
  LogShipper(const LogShipper&) = delete;
  LogShipper& operator=(const LogShipper&) = delete;

  // A new opening of the log; `stored` is the position it starts after (nothing: the whole
  // log). Drops a batch left from the previous opening.
  void open(std::optional<platform::rfc3339::UtcTime> stored);
  // One item of the log's stream, queued when it is to be shipped. True when the batch is to
  // be sent now (flush()): it holds 100 lines, or a second has passed since the last send.
  bool queue(Stream stream, std::string_view bytes);
  // Sends the batch, when there is one (then pauses), and saves the position when a save is due.
  boost::asio::awaitable<void> flush();
  // Saves the position of the last line sent unless it is saved already or a batch did not go
  // out. For the end of the log and the end of the tailing.
  boost::asio::awaitable<void> save_pending();
  // Drops the batch unsent (the log failed); its lines go out again when the log is reopened.
  void drop_batch();

  // How long the log may stay quiet before flush() has work to do: a second while a batch is
  // queued, until the save is due while a sent position waits to be saved, and no limit
  // otherwise (a quiet log then wakes nobody).
  std::optional<std::chrono::nanoseconds> quiet_limit() const;

  const std::string& program_id() const { return program_id_; }
  std::size_t pending() const { return batch_.size(); }

 private:
  // A line of one stream: its time and its rank among that stream's lines of that time.
  struct Mark {
    platform::rfc3339::UtcTime time;
    std::size_t rank = 0;
  };
  static std::size_t index(Stream stream) { return static_cast<std::size_t>(stream); }

  // A line went out whose position is not saved yet, and may be.
  bool save_waiting() const;
  boost::asio::awaitable<void> save();

  std::string program_id_;
  SharedChannelManager manager_;
  // The stored position of this opening: only lines later than it are shipped.
  std::optional<platform::rfc3339::UtcTime> after_;
  Batch batch_;
  // Time of the last line queued in the batch, and per stream its last line.
  std::optional<platform::rfc3339::UtcTime> batch_last_;
  std::array<std::optional<Mark>, 2> batch_marks_;
  // Time of the last line sent, and whether it is saved.
  std::optional<platform::rfc3339::UtcTime> last_sent_;
  bool saved_ = true;
  // Set when a batch did not go out: neither the position nor the marks move until the log is
  // reopened.
  bool pinned_ = false;
  // Set when a batch failed on the channel: the next opening forgets the marks.
  bool channel_failed_ = false;
  // Per stream: the line up to which every line went out (kept across openings), its value when
  // the log was last opened (what this opening skips), and the last line this opening passed.
  std::array<std::optional<Mark>, 2> sent_;
  std::array<std::optional<Mark>, 2> sent_before_opening_;
  std::array<std::optional<Mark>, 2> passed_;
  std::chrono::steady_clock::time_point last_flush_;
  std::chrono::steady_clock::time_point last_save_;
};

// The program-logs task: starts one tailing task per deployed program with a container and runs
// until the shutdown signal turns true. When the containers or the device programs cannot be
// had, it asks again with the agent's back-off (1 s, doubling up to a minute) until they come or
// the signal stops it.
boost::asio::awaitable<platform::Status> start_program_logs(SharedChannelManager manager,
                                                            platform::WatchReceiver<bool> shutdown);

// One program's task: tails its log until the tailing returns or the shutdown signal changes.
boost::asio::awaitable<void> program_task(std::string program_id, SharedChannelManager manager,
                                          platform::WatchReceiver<bool> shutdown);

// Follows the program's container log and ships its lines; returns when the container is not
// running or the engine cannot be reached at the start, or when the container is gone,
// otherwise runs until cancelled. When the log ends (the container stopped), the container is
// looked at every 6 s, and its log is reopened once the engine has started it again. Cancelled,
// it saves the position of the last line sent before it ends.
boost::asio::awaitable<void> tail_logs(std::string program_id, SharedChannelManager manager);

// What became of a batch.
enum class BatchOutcome { Sent, Failed, NoChannel };

// Sends the batch on the program's channel when it has one. The pause after a send (also a failed
// one) is the caller's.
boost::asio::awaitable<BatchOutcome> send_batch_logs(std::string program_id, SharedChannelManager manager, Batch batch);

// Sends one "<RFC 3339 time> <text>" line on the program's channel; success when the program has
// no channel or the line has no blank.
boost::asio::awaitable<ChannelOutcome> send_log(std::string program_id, std::string line, SharedChannelManager manager);

// Line handling, shared by the read loop and its benchmark.
namespace line {

// A stored position as a signed 64-bit decimal (optional sign, digits only); nothing otherwise.
std::optional<std::int64_t> parse_position(std::string_view text);

// The log request's `since` for a stored position: its whole seconds less LOG_RESUME_BACKTRACK
// (whole seconds, rounded up), clamped to 32 bits. An unparsable position counts as 0.
std::int64_t since_for_position(std::string_view text);

// Splits at the first blank: (time, body). Nothing when there is no blank.
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view line);

// The instant a stored position names; nothing when it is not a decimal integer or lies beyond
// the instants a calendar date can name (then no line is shipped after it).
std::optional<platform::rfc3339::UtcTime> stored_instant(std::string_view stored);

// Whether a line timed `time` is shipped, given the position stored when the log was opened.
bool should_ship(const std::optional<std::string>& stored, std::string_view time);

// The instant a stored position names when the tailing can go on after it: a decimal integer
// that a calendar date can name and that the clock (`now`) has reached. Nothing otherwise.
std::optional<platform::rfc3339::UtcTime> usable_position(std::string_view stored,
                                                          std::chrono::system_clock::time_point now);

// Bytes as UTF-8 with invalid sequences replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace line

}  // namespace velmora::parts::cc::program_logs
