#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/blocking.hpp"
#include "platform/timing.hpp"

extern char** environ;

namespace velmora::platform {

namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errno_text(int err) { return std::strerror(err); }

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a "/", else the first match on PATH.
std::optional<std::string> resolve_program(const std::string& program, const ProcessOptions& options) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  std::string path;
  bool have_path = false;
  for (const auto& [k, v] : options.env) {
    if (k == "PATH") {
      path = v;
      have_path = true;
    }
  }
  if (!have_path) {
    const char* p = std::getenv("PATH");
    path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// What the child reports through the exec-error pipe when it cannot start.
struct StartFailure {
  int stage;  // 0 working directory, 1 before_exec hook, 2 exec, 3 process group, 4 descriptors
  int err;
};

// What the child needs between its start and exec, all made before it starts.
struct ChildSetup {
  int in_fd, out_fd, err_fd;
  const char* cwd;
  const std::function<int()>* before_exec;
  const char* path;
  char** argv;
  char** envp;
  int report_fd;
  bool own_group;
};

// The child runs on a stack the address sanitizer does not know (see spawn()): its own code
// stays uninstrumented there, or the sanitizer's stack bookkeeping before _exit reports a
// false overflow and aborts the child instead of letting it report why it could not start.
#define TAVRILO_CHILD_CODE __attribute__((no_sanitize("address")))

// A decimal descriptor number from /proc/self/fd; -1 for anything else ("." and "..").
TAVRILO_CHILD_CODE int descriptor_number(const char* name) {
  if (*name == '\0') return -1;
  int n = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || n > (1 << 26)) return -1;
    n = n * 10 + (*name - '0');
  }
  return n;
}

// Closes every descriptor listed in /proc/self/fd above 2 but `keep`. The listing is read
// into a buffer on the stack; closing a descriptor while the listing is read is safe there,
// since the directory's position is the descriptor number.
TAVRILO_CHILD_CODE int close_listed_descriptors(int keep) {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  alignas(dirent64) char buffer[2048];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(dir);
      return err;
    }
    if (n == 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const int fd = descriptor_number(entry->d_name);
      if (fd > 2 && fd != dir && fd != keep) ::close(fd);
    }
  }
  ::close(dir);
  return 0;
}

TAVRILO_CHILD_CODE bool close_range_of(unsigned first, unsigned last) {
  return ::syscall(SYS_close_range, first, last, 0U) == 0;
}

[[noreturn]] TAVRILO_CHILD_CODE void report_start_failure(int report_fd, int stage, int err) {
  StartFailure f{stage, err};
  [[maybe_unused]] auto n = ::write(report_fd, &f, sizeof f);
  ::_exit(127);
}

// The child's side, up to exec. It shares the agent's memory until then (see spawn()), so it
// only makes async-signal-safe calls and changes nothing the agent uses.
TAVRILO_CHILD_CODE int child_main(void* arg) {
  const auto* c = static_cast<const ChildSetup*>(arg);
  // The agent's own signal set-up must not leak into its children.
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(c->in_fd, 0) < 0 || ::dup2(c->out_fd, 1) < 0 || ::dup2(c->err_fd, 2) < 0) {
    report_start_failure(c->report_fd, 2, errno);
  }
  if (c->own_group && ::setpgid(0, 0) != 0) report_start_failure(c->report_fd, 3, errno);
  if (c->cwd && ::chdir(c->cwd) != 0) report_start_failure(c->report_fd, 0, errno);
  if (*c->before_exec) {
    const int err = (*c->before_exec)();
    if (err != 0) report_start_failure(c->report_fd, 1, err);
  }
  if (const int err = close_inherited_descriptors(c->report_fd); err != 0) report_start_failure(c->report_fd, 4, err);
  ::execve(c->path, c->argv, c->envp);
  report_start_failure(c->report_fd, 2, errno);
}

// Starts the program with the given descriptors as its standard streams. Every allocation
// happens before the start. The child is started the way posix_spawn() does it: sharing the
// agent's memory, on a stack of its own, while the calling thread waits until it has executed
// the program (or failed to). Copying the agent's page tables, as fork() does, would cost
// more than the small programs the agent runs.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options,
                    int in_fd, int out_fd, int err_fd) {
  auto path = resolve_program(program, options);
  if (!path) return Error{"Cannot start " + program + ": not found"};

  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool overridden = false;
    for (const auto& [k, v] : options.env) overridden = overridden || k == name;
    if (!overridden) env_strings.emplace_back(entry);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error{"Cannot start " + program + ": " + errno_text(errno)};
  Fd report_read(report[0]), report_write(report[1]);

  constexpr std::size_t STACK_SIZE = 64 * 1024;
  void* stack = ::mmap(nullptr, STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Error{"Cannot start " + program + ": " + errno_text(errno)};
  ChildSetup setup{in_fd,
                   out_fd,
                   err_fd,
                   cwd,
                   &options.before_exec,
                   path->c_str(),
                   argv.data(),
                   envp.data(),
                   report_write.get(),
                   options.timeout.has_value()};
  // No signal may reach the child before it has reset its handlers and mask.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid =
      ::clone(child_main, static_cast<char*>(stack) + STACK_SIZE, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, STACK_SIZE);
  if (pid < 0) return Error{"Cannot start " + program + ": " + errno_text(clone_error)};

  report_write.reset();
  StartFailure f{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof f)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string what = f.stage == 0   ? "working directory " + options.working_dir
                             : f.stage == 1 ? std::string("before exec")
                             : f.stage == 3 ? std::string("process group")
                             : f.stage == 4 ? std::string("closing inherited descriptors")
                                            : std::string("exec");
    return Error{"Cannot start " + program + ": " + what + ": " + errno_text(f.err)};
  }
  return pid;
}

ExitStatus decode_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{WTERMSIG(status), true};
  return ExitStatus{WEXITSTATUS(status), false};
}

ExitStatus wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ExitStatus{-1, false};
  }
  return decode_status(status);
}

Fd open_null(int flags) { return Fd(::open("/dev/null", flags | O_CLOEXEC)); }

using Clock = std::chrono::steady_clock;

// Milliseconds for poll() until `deadline` (rounded up); -1 for none (the largest time point).
int poll_wait(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for the child until `deadline`; nothing when it still runs then. The child has closed
// its output by now, so it is normally about to end: it is looked at again after short sleeps.
std::optional<ExitStatus> wait_until(pid_t pid, Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return wait_blocking(pid);
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno != EINTR) return ExitStatus{-1, false};
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

std::string describe(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

TAVRILO_CHILD_CODE int close_inherited_descriptors(int keep) noexcept {
  // Where close_range() is missing (kernels before 5.9), every call of it fails alike.
  if (keep < 3) {
    if (close_range_of(3, ~0U)) return 0;
  } else if ((keep == 3 || close_range_of(3, static_cast<unsigned>(keep) - 1)) &&
             close_range_of(static_cast<unsigned>(keep) + 1, ~0U)) {
    return 0;
  }
  return close_listed_descriptors(keep);
}

void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

ProcessOptions ProcessOptions::with_table_timeout(std::chrono::nanoseconds table_value) {
  return with_timeout(std::max<std::chrono::nanoseconds>(timing::scaled(table_value), std::chrono::seconds(1)));
}

Result<ProcessOutput> run_command(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Error{"Cannot start " + program + ": " + errno_text(errno)};
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Error{"Cannot start " + program + ": " + errno_text(errno)};
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  // Standard input is a socket pair when there is data to write: send() with MSG_NOSIGNAL
  // lets a child that stops reading early end the write without raising SIGPIPE here.
  Fd in_child, in_parent;
  if (options.stdin_data) {
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
      return Error{"Cannot start " + program + ": " + errno_text(errno)};
    }
    in_parent = Fd(sp[0]);
    in_child = Fd(sp[1]);
  } else {
    in_child = open_null(O_RDONLY);
  }

  auto pid = spawn(program, args, options, in_child.get(), out_w.get(), err_w.get());
  in_child.reset();
  out_w.reset();
  err_w.reset();
  if (!pid) return pid.error();

  ProcessOutput output;
  std::string_view pending = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view{};
  if (in_parent.get() >= 0) {
    ::fcntl(in_parent.get(), F_SETFL, ::fcntl(in_parent.get(), F_GETFL) | O_NONBLOCK);
    if (pending.empty()) in_parent.reset();
  }
  const auto deadline = options.timeout ? Clock::now() + std::chrono::duration_cast<Clock::duration>(*options.timeout)
                                        : Clock::time_point::max();
  bool out_open = true, err_open = true;
  bool timed_out = false;
  std::array<char, 16384> buf{};
  while (out_open || err_open || in_parent.get() >= 0) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) fds[out_i = n++] = pollfd{out_r.get(), POLLIN, 0};
    if (err_open) fds[err_i = n++] = pollfd{err_r.get(), POLLIN, 0};
    if (in_parent.get() >= 0) fds[in_i = n++] = pollfd{in_parent.get(), POLLOUT, 0};
    const int ready = ::poll(fds.data(), n, poll_wait(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (Clock::now() < deadline) continue;
      timed_out = true;
      break;
    }
    const auto drain = [&](int idx, const Fd& fd, bool& open, std::string& into) {
      if (idx < 0 || fds[idx].revents == 0) return;
      const ssize_t r = ::read(fd.get(), buf.data(), buf.size());
      if (r > 0) {
        into.append(buf.data(), static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        open = false;
      }
    };
    drain(out_i, out_r, out_open, output.out);
    drain(err_i, err_r, err_open, output.err);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      const ssize_t w = ::send(in_parent.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
      if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || pending.empty()) in_parent.reset();
    }
  }
  std::optional<ExitStatus> st;
  if (!timed_out) st = wait_until(*pid, deadline);
  if (!st) {
    // The child runs in a group of its own: whatever it started goes with it.
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    wait_blocking(*pid);
    return Error{program + " did not end within " + describe(*options.timeout) + " and was killed", true};
  }
  output.exit_code = st->code;
  output.signaled = st->signaled;
  return output;
}

boost::asio::awaitable<Result<ProcessOutput>> async_run_command(std::string program, std::vector<std::string> args,
                                                                ProcessOptions options) {
  co_return co_await run_blocking([&] { return run_command(program, args, options); });
}

Result<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                         const ProcessOptions& options) {
  Fd in = open_null(O_RDONLY), out = open_null(O_WRONLY), err = open_null(O_WRONLY);
  auto pid = platform::spawn(program, args, options, in.get(), out.get(), err.get());
  if (!pid) return pid.error();
  return ChildProcess(*pid);
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), status_(std::exchange(o.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::stop() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait_blocking(pid_);
  }
  pid_ = -1;
  status_.reset();
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = decode_status(status);
  return status_;
}

ExitStatus ChildProcess::wait() {
  if (!status_ && pid_ > 0) status_ = wait_blocking(pid_);
  return status_.value_or(ExitStatus{-1, false});
}

boost::asio::awaitable<ExitStatus> ChildProcess::async_wait() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    if (auto st = try_wait()) co_return *st;
    if (pid_ <= 0) co_return ExitStatus{-1, false};
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

void ChildProcess::kill(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

}  // namespace velmora::platform
