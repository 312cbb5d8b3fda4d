// A probe of an event loop's lag: a timer on the loop ticks every few milliseconds, and each
// tick measures how late it runs beyond its due time. A call that blocks the loop thread (a
// slow fsync, a name look-up, a child's wait) delays every tick queued behind it by as long as
// it takes, so the worst lateness is the longest time the loop could not answer anything.
//
// The loop's side only stores atomics; other threads read what it saw. In-process tests read
// the probe directly; the scaled agent (bench/agent_scaled.cpp) runs one on its own loop and
// has a thread of the probe append what it saw to a file, which the test reads with
// read_loop_lag_file().
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

using std::chrono::steady_clock;

// A tick that ran late: the loop could not run it from `due` until `due + lateness`. Part of
// that time the loop thread may have been ready to run but waiting for a processor (a busy
// machine, not a call that waits): as the scheduler counted it since the tick before.
struct LoopStall {
  steady_clock::time_point due;
  std::chrono::nanoseconds lateness{0};
  std::chrono::nanoseconds waiting_for_processor{0};
};

class LoopLagProbe {
 public:
  // Ticks below `floor` late are counted in worst() but not kept as stalls.
  static constexpr std::chrono::milliseconds PERIOD{10};
  static constexpr std::chrono::milliseconds FLOOR{5};

  // Starts ticking on `executor`. Destroy the probe before the loop's io_context.
  explicit LoopLagProbe(boost::asio::any_io_executor executor);
  ~LoopLagProbe();
  LoopLagProbe(const LoopLagProbe&) = delete;
  LoopLagProbe& operator=(const LoopLagProbe&) = delete;

  // Ticks run so far.
  std::uint64_t ticks() const;
  // How long the pending tick is overdue right now (zero when the loop is on time): a loop that
  // is stuck shows here before its late tick can run.
  std::chrono::nanoseconds overdue() const;
  // The worst lateness so far, a tick overdue right now included.
  std::chrono::nanoseconds worst() const;
  // Stalls of at least FLOOR since the last call, oldest first. One reader at a time.
  std::vector<LoopStall> take_stalls();

  // Starts a thread of the probe that appends to `file`, every `every`, the new stalls and one
  // report line (see read_loop_lag_file for the format). Nothing of it runs on the loop, except
  // when the loop is overdue by SAMPLE_AFTER: the thread then has the loop thread record its
  // own stack once for that tick (a signal whose handler only unwinds, so the file says which
  // call held the loop) and writes it beside the stall.
  void report_to(const std::filesystem::path& file, std::chrono::milliseconds every = std::chrono::milliseconds(20));
  static constexpr std::chrono::milliseconds SAMPLE_AFTER{50};

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A frame of the loop thread's stack: the object it is in ("exe" for the program itself), the
// offset of the instruction (of the call, for a caller) in it, and the symbol the object
// exports there, if any.
struct LoopFrame {
  std::string object;
  std::uint64_t offset = 0;
  std::string symbol;
};

// What a probe wrote to its file, as read back by a test.
struct LoopLagRecord {
  std::vector<LoopStall> stalls;  // in the order they were written
  // The loop thread's stack while it was stuck, innermost first, by the due time of the tick
  // it held up.
  std::map<steady_clock::time_point, std::vector<LoopFrame>> stacks;
  std::uint64_t reports = 0;  // report lines read
  std::uint64_t ticks = 0;    // ticks run, as of the last report
  // The last report's time and how overdue the pending tick was then (an ongoing stall).
  std::optional<steady_clock::time_point> last_report;
  std::chrono::nanoseconds overdue{0};
};

// Reads a probe's file; a missing file gives an empty record, a line cut short is left out.
// Lines:
//   stall <due ns> <lateness ns> <of it, waiting for a processor, ns>
//   report <now ns> <ticks> <overdue ns>
//   frame <due ns> <object> <offset, hex> <symbol or ->
// Times are steady_clock's (CLOCK_MONOTONIC) nanoseconds, the same in every process.
LoopLagRecord read_loop_lag_file(const std::filesystem::path& file);

// Each stack as lines of text, innermost first: the program's frames by function and source
// line, read from `program` (a copy with its debugging information) by one run of addr2line, the
// others by their symbol and object. At most `limit` lines a stack, and none from the event
// loop's own machinery on (the coroutine or handler that held the loop is the last line).
std::vector<std::vector<std::string>> describe_stacks(const std::vector<std::vector<LoopFrame>>& stacks,
                                                      const std::filesystem::path& program, std::size_t limit = 14);

}  // namespace velmora::testing
