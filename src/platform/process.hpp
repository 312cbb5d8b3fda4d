// Child processes. A program is run directly (started as posix_spawn() does it, looked up on
// PATH when its name has no "/"); no shell is involved, so every argument reaches the program
// exactly as given. A child inherits no descriptor of the agent but its standard streams.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace velmora::platform {

struct ProcessOptions {
  // Declared so that the type is not an aggregate: g++ 12 destroys aggregate temporaries
  // twice inside co_await expressions (as in co_await async_run_command(p, a, {})).
  ProcessOptions() {}  // NOLINT(modernize-use-equals-default)
  static ProcessOptions with_timeout(std::chrono::nanoseconds limit) {
    ProcessOptions options;
    options.timeout = limit;
    return options;
  }
  // A time-out taken from the durations table: scaled like every duration there, but never
  // below a second, since a loaded test machine can take longer than a scaled-down time-out
  // to start a program at all. (At full scale every such time-out is well above it.)
  static ProcessOptions with_table_timeout(std::chrono::nanoseconds table_value);

  // Bytes written to the child's standard input, which is then closed. Without it the
  // child's standard input is /dev/null.
  std::optional<std::string> stdin_data;
  // Variables added to (or replacing those of) the agent's own environment. A PATH given
  // here is also the one used to find the program.
  std::vector<std::pair<std::string, std::string>> env;
  // Working directory of the child; empty means the agent's own.
  std::string working_dir;
  // Run in the child after its standard streams are set up and before exec (for instance
  // setsid, or making a terminal the controlling one). Only async-signal-safe calls are
  // allowed there. A non-zero return value is an errno value: the start fails with it.
  std::function<int()> before_exec;
  // run_command only: a child still running after this long is killed (SIGKILL), together with
  // whatever it started, and reaped; the run then fails with Error::timed_out. Such a child
  // runs in a process group of its own. None: waits as long as the child runs.
  std::optional<std::chrono::nanoseconds> timeout;
};

// How a finished child ended.
struct ExitStatus {
  // The exit status (0-255) when the child exited; the number of the terminating signal when
  // `signaled` is true.
  int code = 0;
  // True when the child was ended by a signal.
  bool signaled = false;

  // Exited with status 0.
  bool success() const { return !signaled && code == 0; }
};

// For a child between its start and exec: closes every descriptor above 2 except `keep` (-1
// for none; a close-on-exec descriptor the child still writes to before exec). Uses
// close_range(); where the kernel lacks it, closes each descriptor listed in /proc/self/fd.
// Async-signal-safe and allocates nothing, so it may run in a child that shares the agent's
// memory. Gives 0, or the errno value of a failure.
int close_inherited_descriptors(int keep) noexcept;

// Marks a descriptor close-on-exec. The network library opens its sockets without the flag;
// children close what they inherit anyway, but nothing else started by the process (a
// library's child) gets the agent's connections either.
void set_close_on_exec(int fd);

// What run_command captured of a finished child.
struct ProcessOutput {
  // Exit status, or the signal number when `signaled` (see ExitStatus).
  int exit_code = 0;
  bool signaled = false;
  // Everything the child wrote to standard output and standard error.
  std::string out;
  std::string err;

  bool success() const { return !signaled && exit_code == 0; }
};

// Runs `program` with `args` (not including the program name itself), waits for it to end
// and gives its output. The failure to start it (not found, not executable, bad working
// directory, before_exec failing) and running past the options' time-out are Errors, not exit
// codes. Blocks the calling thread.
Result<ProcessOutput> run_command(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options = {});

// The same without blocking the coroutine's thread: the child is run and waited for on the
// blocking pool (platform/blocking.hpp), and the coroutine resumes on its executor.
boost::asio::awaitable<Result<ProcessOutput>> async_run_command(std::string program, std::vector<std::string> args,
                                                                ProcessOptions options = {});

// A long-running child whose standard streams are /dev/null unless before_exec redirects
// them. The child is killed (SIGKILL) and reaped when the handle is destroyed while it runs.
class ChildProcess {
 public:
  static Result<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                    const ProcessOptions& options = {});

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The exit status if the child has ended (it is then reaped), otherwise nothing.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends.
  ExitStatus wait();
  // Waits for the child to end without blocking the coroutine's thread (polls every few
  // milliseconds). Cancellable; the child keeps running when cancelled.
  boost::asio::awaitable<ExitStatus> async_wait();
  // Sends `signal` to the child if it has not been reaped yet.
  void kill(int signal = 9);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  // Kills and reaps a child that still runs; forgets the child.
  void stop();
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace velmora::platform
