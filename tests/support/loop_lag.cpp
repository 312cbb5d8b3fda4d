#include "tests/support/loop_lag.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

// The stack sample: the reporting thread signals the loop thread, whose handler only unwinds
// its own stack into these (backtrace allocates nothing once it has run before), with the
// instruction it was interrupted at, where the loop thread's own frames begin.
constexpr int MAX_FRAMES = 48;
void* g_frames[MAX_FRAMES];
std::atomic<void*> g_interrupted{nullptr};
std::atomic<int> g_frame_count{-1};

int sample_signal() { return SIGRTMIN + 4; }

void* interrupted_at([[maybe_unused]] void* context) {
#if defined(__x86_64__)
  return reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
  return nullptr;
#endif
}

void record_stack(int, siginfo_t*, void* context) {
  const int saved = errno;
  g_interrupted.store(interrupted_at(context));
  g_frame_count.store(::backtrace(g_frames, MAX_FRAMES));
  errno = saved;
}

bool install_stack_sampler() {
  static const bool installed = [] {
    void* warm[1];
    (void)::backtrace(warm, 1);  // loads the unwinder now rather than in the handler
    struct sigaction action {};
    action.sa_sigaction = record_stack;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return ::sigaction(sample_signal(), &action, nullptr) == 0;
  }();
  return installed;
}

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

struct LoopLagProbe::State : std::enable_shared_from_this<State> {
  explicit State(asio::any_io_executor executor) : timer(std::move(executor)) {}
  ~State() {
    if (schedstat_fd >= 0) ::close(schedstat_fd);
  }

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
    if (loop_thread.load() == 0) loop_thread.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    const std::int64_t runnable = runnable_ns();
    const std::int64_t waited = runnable >= 0 && last_runnable >= 0 ? std::min(late, runnable - last_runnable) : 0;
    last_runnable = runnable;
    ticks.fetch_add(1);
    if (late > worst_ns.load()) worst_ns.store(late);
    if (late >= nanoseconds(FLOOR).count()) {
      const std::uint64_t n = written.load();
      stall_due[n % RING].store(due);
      stall_lateness[n % RING].store(late);
      stall_waited[n % RING].store(waited);
      written.store(n + 1);
    }
    std::int64_t next = due + nanoseconds(PERIOD).count();
    if (next <= now) next = now + nanoseconds(PERIOD).count();
    arm(next);
  }

  // Loop side: how long this thread has waited, runnable, for a processor, in all (the kernel's
  // scheduler statistics); -1 where they cannot be read.
  std::int64_t runnable_ns() {
    if (schedstat_fd == -2) schedstat_fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (schedstat_fd < 0) return -1;
    char buf[96];
    const ssize_t n = ::pread(schedstat_fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return -1;
    buf[n] = '\0';
    unsigned long long on_cpu = 0, waiting = 0;
    if (std::sscanf(buf, "%llu %llu", &on_cpu, &waiting) != 2) return -1;
    return static_cast<std::int64_t>(waiting);
  }

  // Reader side: stalls written since `cursor`; the oldest are lost when more than the ring
  // holds were written in between.
  std::vector<LoopStall> take(std::uint64_t& cursor) const {
    std::vector<LoopStall> out;
    const std::uint64_t end = written.load();
    if (end - cursor > RING) cursor = end - RING;
    for (; cursor < end; ++cursor) {
      const LoopStall s{at_ns(stall_due[cursor % RING].load()), nanoseconds(stall_lateness[cursor % RING].load()),
                        nanoseconds(stall_waited[cursor % RING].load())};
      // Overwritten while being read: the writer lapped this slot.
      if (written.load() - cursor > RING) continue;
      out.push_back(s);
    }
    return out;
  }

  nanoseconds overdue() const { return nanoseconds(std::max<std::int64_t>(0, now_ns() - due_ns.load())); }

  // Reporting side: the loop thread's stack now, as "frame" lines for the tick due at `due`.
  std::string sample_stack(std::int64_t due) const {
    const pid_t thread = loop_thread.load();
    if (thread == 0 || !install_stack_sampler()) return {};
    g_frame_count.store(-1);
    if (::syscall(SYS_tgkill, ::getpid(), thread, sample_signal()) != 0) return {};
    for (int i = 0; i < 200 && g_frame_count.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int n = g_frame_count.load();
    Dl_info self{};
    ::dladdr(reinterpret_cast<void*>(&record_stack), &self);
    std::string text;
    // The handler's own frames (and a sanitizer's, around it) end with the signal's return; the
    // loop thread's begin at the instruction it was interrupted at, each further one a return
    // address, just after its call.
    int first = 2;
    for (int i = 0; i < n; ++i) {
      if (g_frames[i] == g_interrupted.load()) {
        first = i;
        break;
      }
    }
    for (int i = first; i < n; ++i) {
      auto at = reinterpret_cast<std::uintptr_t>(g_frames[i]);
      if (i > first) at -= 1;
      Dl_info info{};
      std::string object = "?", symbol = "-";
      std::uintptr_t base = 0;
      if (::dladdr(reinterpret_cast<void*>(at), &info) != 0) {
        base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        if (info.dli_fbase == self.dli_fbase) {
          object = "exe";
        } else if (info.dli_fname != nullptr && *info.dli_fname != '\0') {
          object = info.dli_fname;
        }
        if (info.dli_sname != nullptr) symbol = info.dli_sname;
      }
      text += "frame " + std::to_string(due) + " " + object + " " + hex(at - base) + " " + symbol + "\n";
    }
    return text;
  }

  void report(const std::filesystem::path& file, std::chrono::milliseconds every) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::uint64_t cursor = 0;
    std::int64_t sampled_due = 0;
    std::unique_lock lock(reporter_mutex);
    for (bool last = false; !last;) {
      last = reporter_cv.wait_for(lock, every, [&] { return stop_reporting; });
      std::string text;
      if (const std::int64_t due = due_ns.load(); due != sampled_due && overdue() >= SAMPLE_AFTER) {
        sampled_due = due;
        text += sample_stack(due);
      }
      for (const auto& s : take(cursor)) {
        text += "stall " + std::to_string(nanoseconds(s.due.time_since_epoch()).count()) + " " +
                std::to_string(s.lateness.count()) + " " + std::to_string(s.waiting_for_processor.count()) + "\n";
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
  std::atomic<pid_t> loop_thread{0};
  int schedstat_fd = -2;            // loop side; -2 not opened yet
  std::int64_t last_runnable = -1;  // loop side
  std::atomic<bool> stopping{false};
  std::array<std::atomic<std::int64_t>, RING> stall_due{};
  std::array<std::atomic<std::int64_t>, RING> stall_lateness{};
  std::array<std::atomic<std::int64_t>, RING> stall_waited{};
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
      std::int64_t due = 0, late = 0, waited = 0;
      if (line >> due >> late >> waited) record.stalls.push_back({at_ns(due), nanoseconds(late), nanoseconds(waited)});
    } else if (kind == "frame") {
      std::int64_t due = 0;
      LoopFrame frame;
      std::string offset;
      if (line >> due >> frame.object >> offset >> frame.symbol) {
        frame.offset = std::strtoull(offset.c_str(), nullptr, 16);
        if (frame.symbol == "-") frame.symbol.clear();
        record.stacks[at_ns(due)].push_back(std::move(frame));
      }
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

namespace {

std::string demangled(const std::string& symbol) {
  int status = 0;
  char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return symbol;
  std::string out(text);
  std::free(text);
  return out;
}

// A function's name without its parameter list (a coroutine's spells its frame type there), cut
// short if still long.
std::string shortened(std::string text, std::size_t most = 120) {
  int angle = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') ++angle;
    if (text[i] == '>') --angle;
    if (text[i] != '(' || angle != 0) continue;
    if (text.compare(i, 21, "(anonymous namespace)") == 0) {
      i += 20;
      continue;
    }
    if (i >= 8 && text.compare(i - 8, 8, "operator") == 0) {
      ++i;  // the call operator's own "()"
      continue;
    }
    text.erase(i);
    break;
  }
  if (text.size() > most) text = text.substr(0, most - 3) + "...";
  return text;
}

// "file:line" from addr2line, relative to the source tree and without its discriminator.
std::string source_place(std::string place) {
  if (const auto d = place.find(" (discriminator"); d != std::string::npos) place.erase(d);
  const auto colon = place.rfind(':');
  if (colon == std::string::npos || place.starts_with("??")) return {};
  std::string file = std::filesystem::path(place.substr(0, colon)).lexically_normal().string();
  // The project's own files from where the tree starts (a shared compiler cache may have built
  // them in another checkout).
  if (!file.starts_with("/usr/")) {
    for (const char* top : {"/src/", "/terminal/", "/tests/", "/bench/"}) {
      if (const auto at = file.rfind(top); at != std::string::npos) {
        file = file.substr(at + 1);
        break;
      }
    }
  }
  return file + place.substr(colon);
}

}  // namespace

std::vector<std::vector<std::string>> describe_stacks(const std::vector<std::vector<LoopFrame>>& stacks,
                                                      const std::filesystem::path& program, std::size_t limit) {
  // The program's own frames, each with its inlined calls, from one run of addr2line (which
  // reads the program's debugging information for seconds).
  std::map<std::uint64_t, std::vector<std::string>> lines_of;
  std::string command = "addr2line -a -f -C -i -e '" + program.string() + "'";
  bool any = false;
  for (const auto& frames : stacks) {
    for (const auto& f : frames) {
      if (f.object != "exe") continue;
      command += " 0x" + hex(f.offset);
      any = true;
    }
  }
  if (any) {
    if (FILE* out = ::popen((command + " 2>/dev/null").c_str(), "r")) {
      std::vector<std::string> output;
      char buf[4096];
      while (std::fgets(buf, sizeof buf, out) != nullptr) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        output.push_back(std::move(line));
      }
      ::pclose(out);
      std::uint64_t address = 0;
      for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i].starts_with("0x")) {
          address = std::strtoull(output[i].c_str(), nullptr, 16);
          lines_of[address].clear();  // the same address asked again
          continue;
        }
        const std::string function = output[i];
        const std::string place = i + 1 < output.size() ? source_place(output[++i]) : std::string();
        lines_of[address].push_back(shortened(function) + (place.empty() ? "" : "  " + place));
      }
    }
  }
  // From the event loop's machinery on (resuming a coroutine, running a handler) nothing says
  // more about what held the loop.
  auto machinery = [](const std::string& line) {
    return line.find("asio::detail::") != std::string::npos || line.find("coroutine_handle") != std::string::npos;
  };
  std::vector<std::vector<std::string>> described;
  for (const auto& frames : stacks) {
    std::vector<std::string> out;
    for (const auto& f : frames) {
      if (out.size() >= limit) break;
      if (f.object == "exe" && lines_of.contains(f.offset)) {
        const auto& lines = lines_of[f.offset];
        const bool ends = std::any_of(lines.begin(), lines.end(), machinery);
        for (const auto& line : lines) {
          if (out.size() < limit && !machinery(line)) out.push_back(line);
        }
        if (ends && !out.empty()) break;
        continue;
      }
      const std::string where =
          f.object == "exe" ? program.filename().string() : std::filesystem::path(f.object).filename().string();
      out.push_back((f.symbol.empty() ? "0x" + hex(f.offset) : shortened(demangled(f.symbol))) + "  in " + where);
    }
    described.push_back(std::move(out));
  }
  return described;
}

}  // namespace velmora::testing
