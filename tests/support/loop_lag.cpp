#include "tests/support/loop_lag.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace velmora::testing {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

namespace {

std::int64_t now_ns() { return nanoseconds(steady_clock::now().time_since_epoch()).count(); }

steady_clock::time_point at_ns(std::int64_t ns) { return steady_clock::time_point(nanoseconds(ns)); }

}  // namespace

struct LoopLagProbe::State : std::enable_shared_from_this<State> {
  explicit State(asio::any_io_executor executor) : timer(std::move(executor)) {}

  // Loop side: runs the tick due at `due_ns`, then arms the next one on the same grid (or one
  // period from now, after a stall: a stalled loop gets no burst of catching-up ticks).
  void arm(std::int64_t due) {
    due_ns.store(due);
    timer.expires_at(at_ns(due));
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->tick(ec); });
  }

  void tick(const boost::system::error_code& ec) {
    if (ec || stopping.load()) return;
    const std::int64_t now = now_ns();
    const std::int64_t due = due_ns.load();
    const std::int64_t late = std::max<std::int64_t>(0, now - due);
    ticks.fetch_add(1);
    if (late > worst_ns.load()) worst_ns.store(late);
    if (late >= nanoseconds(FLOOR).count()) {
      const std::uint64_t n = written.load();
      stall_due[n % RING].store(due);
      stall_lateness[n % RING].store(late);
      written.store(n + 1);
    }
    std::int64_t next = due + nanoseconds(PERIOD).count();
    if (next <= now) next = now + nanoseconds(PERIOD).count();
    arm(next);
  }

  // Reader side: stalls written since `cursor`; the oldest are lost when more than the ring
  // holds were written in between.
  std::vector<LoopStall> take(std::uint64_t& cursor) const {
    std::vector<LoopStall> out;
    const std::uint64_t end = written.load();
    if (end - cursor > RING) cursor = end - RING;
    for (; cursor < end; ++cursor) {
      const LoopStall s{at_ns(stall_due[cursor % RING].load()), nanoseconds(stall_lateness[cursor % RING].load())};
      // Overwritten while being read: the writer lapped this slot.
      if (written.load() - cursor > RING) continue;
      out.push_back(s);
    }
    return out;
  }

  nanoseconds overdue() const { return nanoseconds(std::max<std::int64_t>(0, now_ns() - due_ns.load())); }

  void report(const std::filesystem::path& file, std::chrono::milliseconds every) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::uint64_t cursor = 0;
    std::unique_lock lock(reporter_mutex);
    for (bool last = false; !last;) {
      last = reporter_cv.wait_for(lock, every, [&] { return stop_reporting; });
      std::string text;
      for (const auto& s : take(cursor)) {
        text += "stall " + std::to_string(nanoseconds(s.due.time_since_epoch()).count()) + " " +
                std::to_string(s.lateness.count()) + "\n";
      }
      text += "report " + std::to_string(now_ns()) + " " + std::to_string(ticks.load()) + " " +
              std::to_string(overdue().count()) + "\n";
      // One write per report: a reader sees whole lines, or a last line cut short.
      (void)!::write(fd, text.data(), text.size());
    }
    ::close(fd);
  }

  static constexpr std::size_t RING = 1024;

  asio::steady_timer timer;
  std::atomic<std::int64_t> due_ns{0};
  std::atomic<std::int64_t> worst_ns{0};
  std::atomic<std::uint64_t> ticks{0};
  std::atomic<bool> stopping{false};
  std::array<std::atomic<std::int64_t>, RING> stall_due{};
  std::array<std::atomic<std::int64_t>, RING> stall_lateness{};
  std::atomic<std::uint64_t> written{0};
  std::uint64_t reader_cursor = 0;  // take_stalls()'s

  std::thread reporter;
  std::mutex reporter_mutex;
  std::condition_variable reporter_cv;
  bool stop_reporting = false;
};

LoopLagProbe::LoopLagProbe(asio::any_io_executor executor) : state_(std::make_shared<State>(executor)) {
  // Due from now on, so that a loop stuck already shows as overdue before the first tick.
  const std::int64_t first = now_ns() + nanoseconds(PERIOD).count();
  state_->due_ns.store(first);
  asio::post(executor, [state = state_, first] { state->arm(first); });
}

LoopLagProbe::~LoopLagProbe() {
  if (state_->reporter.joinable()) {
    {
      std::lock_guard lock(state_->reporter_mutex);
      state_->stop_reporting = true;
    }
    state_->reporter_cv.notify_all();
    state_->reporter.join();
  }
  state_->stopping.store(true);
  asio::post(state_->timer.get_executor(), [state = state_] { state->timer.cancel(); });
}

std::uint64_t LoopLagProbe::ticks() const { return state_->ticks.load(); }

nanoseconds LoopLagProbe::overdue() const { return state_->overdue(); }

nanoseconds LoopLagProbe::worst() const { return std::max(nanoseconds(state_->worst_ns.load()), overdue()); }

std::vector<LoopStall> LoopLagProbe::take_stalls() { return state_->take(state_->reader_cursor); }

void LoopLagProbe::report_to(const std::filesystem::path& file, std::chrono::milliseconds every) {
  if (state_->reporter.joinable()) return;
  state_->reporter = std::thread([state = state_, file, every] { state->report(file, every); });
}

LoopLagRecord read_loop_lag_file(const std::filesystem::path& file) {
  LoopLagRecord record;
  std::ifstream in(file);
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::istringstream line(text.substr(start, end - start));
    std::string kind;
    line >> kind;
    if (kind == "stall") {
      std::int64_t due = 0, late = 0;
      if (line >> due >> late) record.stalls.push_back({at_ns(due), nanoseconds(late)});
    } else if (kind == "report") {
      std::int64_t now = 0, overdue = 0;
      std::uint64_t ticks = 0;
      if (line >> now >> ticks >> overdue) {
        ++record.reports;
        record.ticks = ticks;
        record.last_report = at_ns(now);
        record.overdue = nanoseconds(overdue);
      }
    }
  }
  return record;
}

}  // namespace velmora::testing
