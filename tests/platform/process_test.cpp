#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/without_close_range.hpp"

namespace velmora::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

ProcessOutput run_ok(const std::string& program, const std::vector<std::string>& args,
                     const ProcessOptions& opts = {}) {
  auto r = run_command(program, args, opts);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : ProcessOutput{};
}

TEST(RunCommand, CapturesBothStreamsAndTheExitStatus) {
  auto r = run_ok("sh", {"-c", "echo to-out; echo to-err >&2; exit 3"});
  EXPECT_EQ(r.out, "to-out\n");
  EXPECT_EQ(r.err, "to-err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.signaled);
  EXPECT_FALSE(r.success());

  auto ok = run_ok("true", {});
  EXPECT_TRUE(ok.success());
}

TEST(RunCommand, ArgumentsReachTheProgramUntouched) {
  // Nothing here may be interpreted by a shell: no splitting, expansion or command chaining.
  const std::vector<std::string> args = {"%s|", "a b", "$HOME", "; touch /tmp/never", "*", "'\"", ""};
  auto r = run_ok("printf", args);
  EXPECT_EQ(r.out, "a b|$HOME|; touch /tmp/never|*|'\"||");
}

TEST(RunCommand, FeedsStandardInputWithoutDeadlock) {
  // Larger than any pipe buffer in both directions at once.
  std::string big(3 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
  ProcessOptions opts;
  opts.stdin_data = big;
  auto r = run_ok("cat", {}, opts);
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_TRUE(r.out == big);

  // A child that stops reading early does not break the agent (no SIGPIPE).
  auto head = run_ok("head", {"-c", "5"}, opts);
  EXPECT_EQ(head.out, "\nxxxx");

  // Without data the child reads end of input at once.
  auto empty = run_ok("cat", {});
  EXPECT_EQ(empty.out, "");
}

TEST(RunCommand, ChildrenGetTheDefaultSigpipeBackThatTheAgentIgnores) {
  const auto old = std::signal(SIGPIPE, SIG_IGN);
  auto r = run_ok("sh", {"-c", "grep SigIgn /proc/self/status"});
  std::signal(SIGPIPE, old);
  const auto hex = r.out.substr(r.out.find_last_of(" \t") + 1);
  EXPECT_EQ(std::stoull(hex, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

TEST(RunCommand, EnvironmentAndWorkingDirectory) {
  ProcessOptions opts;
  opts.env = {{"TAVRILO_TEST_VAR", "a=b c"}, {"HOME", "/nonexistent-home"}};
  opts.working_dir = "/tmp";
  auto r = run_ok("sh", {"-c", "printf '%s|%s|%s' \"$TAVRILO_TEST_VAR\" \"$HOME\" \"$(pwd)\""}, opts);
  EXPECT_EQ(r.out, "a=b c|/nonexistent-home|/tmp");
  // The agent's own environment is passed on as well.
  EXPECT_NE(run_ok("env", {}).out.find("PATH="), std::string::npos);
}

TEST(RunCommand, ProgramIsFoundOnTheGivenPath) {
  const auto dir = std::filesystem::temp_directory_path() / ("tv-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "tv-fake-tool") << "#!/bin/sh\necho fake \"$1\"\n"; }
  std::filesystem::permissions(dir / "tv-fake-tool", std::filesystem::perms::owner_all);
  ProcessOptions opts;
  opts.env = {{"PATH", dir.string() + ":/usr/bin:/bin"}};
  auto r = run_ok("tv-fake-tool", {"x"}, opts);
  EXPECT_EQ(r.out, "fake x\n");
  EXPECT_FALSE(run_command("tv-fake-tool", {}).ok());  // not on the agent's own PATH
  std::filesystem::remove_all(dir);
}

TEST(RunCommand, FailuresToStartAreErrorsNotExitCodes) {
  struct Case {
    std::string program;
    ProcessOptions opts;
  };
  ProcessOptions bad_dir;
  bad_dir.working_dir = "/nonexistent/dir";
  ProcessOptions failing_hook;
  failing_hook.before_exec = [] { return EPERM; };
  const Case cases[] = {
      {"tv-no-such-program", {}}, {"/nonexistent/bin/prog", {}}, {"/etc/hostname", {}},  // not executable
      {"true", bad_dir},          {"true", failing_hook},
  };
  for (const auto& c : cases) {
    auto r = run_command(c.program, {}, c.opts);
    EXPECT_FALSE(r.ok()) << c.program;
    if (!r.ok()) {
      EXPECT_NE(r.error().message.find(c.program), std::string::npos) << r.error().message;
    }
  }
}

TEST(RunCommand, HookRunsInTheChildBeforeExec) {
  ProcessOptions opts;
  opts.before_exec = [] { return ::chdir("/") == 0 ? 0 : errno; };
  EXPECT_EQ(run_ok("pwd", {}, opts).out, "/\n");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_NE(std::string(cwd), "/");  // the agent itself did not move
}

TEST(RunCommand, ReportsTheTerminatingSignal) {
  auto r = run_ok("sh", {"-c", "kill -TERM $$"});
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.exit_code, SIGTERM);
  EXPECT_FALSE(r.success());
}

// Whether `pid` has ended (gone, or a zombie waiting for whoever adopted it).
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A child that runs past its time-out is killed together with what it started (its process
// group) and reaped, and the run fails as timed out; within the time-out it runs as usual.
TEST(RunCommand, ChildrenRunningPastTheirTimeOutAreKilledWithWhatTheyStarted) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavrilo-timeout-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    std::string script;
    bool finishes;
  };
  const std::vector<Case> cases = {
      {"holds its output open", "sleep 30 & echo $! > pids; echo $$ >> pids; wait", false},
      {"closed its output first", "exec >/dev/null 2>&1; sleep 30 & echo $! > pids; echo $$ >> pids; wait", false},
      {"ends in time", "echo $$ > pids; echo done", true},
  };
  for (const auto& c : cases) {
    ProcessOptions options = ProcessOptions::with_timeout(300ms);
    options.working_dir = dir.string();
    const auto start = std::chrono::steady_clock::now();
    auto r = run_command("sh", {"-c", c.script}, options);
    const auto took = std::chrono::steady_clock::now() - start;
    std::ifstream listed(dir / "pids");
    std::vector<pid_t> pids;
    for (pid_t pid; listed >> pid;) pids.push_back(pid);
    ASSERT_FALSE(pids.empty()) << c.name;
    if (c.finishes) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->out, "done\n") << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error().timed_out) << c.name;
      EXPECT_EQ(r.error().message, "sh did not end within 300 ms and was killed") << c.name;
      EXPECT_LT(took, 10s) << c.name;
    }
    // The child has been reaped; anything it started is gone too.
    EXPECT_EQ(::kill(pids.back(), 0), -1) << c.name;
    for (const pid_t pid : pids) {
      for (auto until = std::chrono::steady_clock::now() + 10s;
           !has_ended(pid) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(has_ended(pid)) << c.name << ": process " << pid;
    }
    std::filesystem::remove(dir / "pids");
  }
  std::filesystem::remove_all(dir);
}

// Whatever the agent holds open (its listeners and connections, which the network library
// opens without close-on-exec, and any other descriptor) never reaches a child: children start
// with their standard streams only, also where the kernel lacks close_range().
TEST(RunCommand, ChildrenInheritOnlyTheirStandardStreams) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(listener.local_endpoint());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const auto listing = [] {
    auto r = run_command("ls", {"/proc/self/fd"});
    return r ? r->out : "cannot run ls: " + r.error().message;
  };
  // 3 is the descriptor ls opens itself to read the directory.
  const std::string only_standard_streams = "0\n1\n2\n3\n";
  EXPECT_EQ(listing(), only_standard_streams);
  const auto without = testing::in_child_without_close_range(listing);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  if (!without) GTEST_SKIP() << "no process without close_range() can be set up here (no seccomp filters)";
  EXPECT_EQ(*without, only_standard_streams) << "without close_range()";
}

TEST(AsyncRunCommand, DoesNotBlockTheCoroutinesThread) {
  asio::io_context io;  // one thread: a blocking wait would stop the ticker
  int ticks = 0;
  auto ticker = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io);
    for (int i = 0; i < 1000; ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
      ++ticks;
    }
  };
  std::optional<Result<ProcessOutput>> result;
  auto job = [&]() -> asio::awaitable<void> {
    std::string program = "sh";
    std::vector<std::string> args = {"-c", "sleep 0.2; echo done"};
    result.emplace(co_await async_run_command(std::move(program), std::move(args)));
    io.stop();
  };
  asio::co_spawn(io, ticker(), [](std::exception_ptr) {});
  asio::co_spawn(io, job(), [](std::exception_ptr) {});
  io.run_for(20s);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok());
  EXPECT_EQ((*result)->out, "done\n");
  EXPECT_GT(ticks, 5);
}

TEST(ChildProcess, IsKilledWhenTheHandleIsDropped) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn("sleep", {"30"});
    ASSERT_TRUE(child.ok()) << child.error().message;
    pid = child->pid();
    EXPECT_FALSE(child->try_wait().has_value());
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  // Killed and reaped: the process id no longer exists.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, WaitReportsHowItEnded) {
  auto child = ChildProcess::spawn("sleep", {"30"});
  ASSERT_TRUE(child.ok());
  child->kill(SIGTERM);
  const ExitStatus st = child->wait();
  EXPECT_TRUE(st.signaled);
  EXPECT_EQ(st.code, SIGTERM);
  EXPECT_EQ(child->try_wait()->code, SIGTERM);  // remembered after reaping

  asio::io_context io;
  auto quick = ChildProcess::spawn("sh", {"-c", "exit 7"});
  ASSERT_TRUE(quick.ok());
  auto f = asio::co_spawn(io, quick->async_wait(), asio::use_future);
  io.run_for(20s);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  const ExitStatus q = f.get();
  EXPECT_FALSE(q.signaled);
  EXPECT_EQ(q.code, 7);
  EXPECT_FALSE(ChildProcess::spawn("tv-no-such-program", {}).ok());
}

}  // namespace
}  // namespace velmora::platform
