#include "terminal/pty.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <regex>
#include <string>

#include "platform/duplex_stream.hpp"
#include "platform/timing.hpp"
#include "tests/support/without_close_range.hpp"
#include "tests/terminal/harness.hpp"

namespace edge_terminal {
namespace {

using framing::TerminalFrame;
using velmora::platform::DuplexReadHalf;
using velmora::platform::DuplexStream;
using velmora::platform::DuplexWriteHalf;
using velmora::testing::Collector;
using velmora::testing::Runtime;
using Served = std::optional<Expected<Unit, TerminalServeError>>;

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

boost::asio::awaitable<Served> serve(DuplexStream end, std::vector<std::string> cmd, std::string cwd) {
  co_return co_await pty::serve_terminal_connection_with(end, end, cmd, cwd);
}

// The manager's side of one session stream, driven from the test thread.
class ShellPeer {
 public:
  ShellPeer(Runtime& rt, std::vector<std::string> cmd, std::string cwd = "/tmp") : rt_(rt) {
    auto [mine, theirs] = DuplexStream::make_pair(rt.executor());
    served_ = rt.spawn(serve(std::move(theirs), std::move(cmd), std::move(cwd)));
    auto [reader, writer] = DuplexStream::split(std::move(mine));
    writer_.emplace(std::move(writer));
    pumped_ = rt.spawn(pump(std::move(reader), frames_));
  }
  // The pump writes into frames_ until the stream ends, which may be after the call returned:
  // hang up and let it finish before the collector goes away.
  ~ShellPeer() {
    writer_->shutdown_write();
    (void)pumped_.wait_for(velmora::testing::WAIT_LIMIT);
  }
  ShellPeer(const ShellPeer&) = delete;
  ShellPeer& operator=(const ShellPeer&) = delete;

  void send_raw(std::vector<std::uint8_t> bytes) {
    rt_.run([](DuplexWriteHalf& w, std::vector<std::uint8_t> b) -> boost::asio::awaitable<bool> {
      co_return static_cast<bool>(co_await framing::write_all(w, ByteView(b)));
    }(*writer_, std::move(bytes)));
  }
  void send(const TerminalFrame& f) {
    rt_.run([](DuplexWriteHalf& w, TerminalFrame f) -> boost::asio::awaitable<bool> {
      co_return static_cast<bool>(co_await framing::write_frame(w, f));
    }(*writer_, f));
  }
  void start() { send_raw({0x00, 0x01}); }
  void type(const std::string& s) { send(TerminalFrame::Data{Bytes(s.begin(), s.end())}); }
  // Ends the manager's writing direction, as the manager does when it drops a session.
  void hang_up() { writer_->shutdown_write(); }

  // Output until `re` matches (the whole output so far is searched); empty on time-out or end.
  std::smatch wait_for(const std::string& re) {
    const std::regex pattern(re);
    const auto deadline = std::chrono::steady_clock::now() + velmora::testing::WAIT_LIMIT;
    for (;;) {
      std::smatch m;
      if (std::regex_search(output_, m, pattern)) {
        matched_ = output_;  // keep the searched text alive for the match
        std::smatch kept;
        std::regex_search(matched_, kept, pattern);
        return kept;
      }
      auto f = frames_.next(deadline - std::chrono::steady_clock::now());
      if (!f) return {};
      max_frame_ = std::max(max_frame_, f->size());
      output_.append(f->begin(), f->end());
    }
  }

  // The call's result once it has returned.
  Expected<Unit, TerminalServeError> result() {
    if (served_.wait_for(velmora::testing::WAIT_LIMIT) != std::future_status::ready) {
      throw std::runtime_error("serve_terminal_connection_with did not return");
    }
    return *served_.get();
  }
  // True once the manager's side has seen the end of the stream.
  bool stream_ended() { return frames_.wait_finished(); }
  std::size_t max_frame() const { return max_frame_; }
  const std::string& output() const { return output_; }

 private:
  // Shells send only Data frames; anything else counts as a fault of the server.
  static boost::asio::awaitable<void> pump(DuplexReadHalf reader, Collector<Bytes>& out) {
    for (;;) {
      auto f = co_await framing::read_frame(reader);
      if (!f) break;
      if (f->data() == nullptr) {
        ADD_FAILURE() << "shell side sent a non-Data frame";
        break;
      }
      out.push(std::move(f->data()->bytes));
    }
    out.finish();
  }

  Runtime& rt_;
  std::future<Served> served_;
  std::future<void> pumped_;
  std::optional<DuplexWriteHalf> writer_;
  Collector<Bytes> frames_;
  std::string output_;
  std::string matched_;
  std::size_t max_frame_ = 0;
};

class PtyTest : public ::testing::Test {
 protected:
  void TearDown() override { velmora::platform::timing::set_scale_for_tests(1.0); }
  Runtime rt;
};

TEST_F(PtyTest, LoginShellSeesItsEnvironmentWindowAndResize) {
  ShellPeer peer(rt, {"/bin/bash", "-l"}, "/tmp");
  peer.start();
  peer.type("echo \"ENV:$TERM:$HOME:$(pwd):$(stty size)\"\n");
  auto m = peer.wait_for(R"(ENV:([^:\r\n]*):([^:\r\n]*):([^:\r\n]*):(\d+ \d+))");
  ASSERT_FALSE(m.empty()) << peer.output();
  EXPECT_EQ(m[1], "xterm-256color");
  EXPECT_EQ(m[2], "/root");
  EXPECT_EQ(m[3], "/tmp");
  EXPECT_EQ(m[4], "24 80");

  // The size is asked again a few times: the test is that the resize reaches the shell, and one
  // CI run on a loaded machine once saw the old size at the first ask.
  peer.send(TerminalFrame::Resize{120, 40});
  std::string size;
  for (int ask = 1; ask <= 5 && size != "40 120"; ++ask) {
    const std::string tag = "SIZE" + std::to_string(ask) + ":";
    peer.type("echo \"" + tag + "$(stty size)\"\n");
    m = peer.wait_for(tag + R"((\d+ \d+))");
    ASSERT_FALSE(m.empty()) << peer.output();
    size = m[1];
  }
  EXPECT_EQ(size, "40 120") << peer.output();

  // The shell's own exit ends the call normally once the shell has been reaped.
  peer.type("exit\n");
  auto r = peer.result();
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(peer.stream_ended());
}

TEST_F(PtyTest, LargeOutputArrivesInOrderInBoundedFrames) {
  ShellPeer peer(rt, {"/bin/sh"});
  peer.start();
  peer.type("seq 1 20000 | tr '\\n' ' '; echo END\n");
  // The echoed command line holds "20000 |", the output "20000 END".
  ASSERT_FALSE(peer.wait_for("20000 END").empty());
  std::string expected;
  for (int i = 1; i <= 20000; ++i) expected += std::to_string(i) + " ";
  expected += "END";
  const auto start = peer.output().find("1 2 3 4 5 ");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(peer.output().substr(start, expected.size()), expected);
  EXPECT_LE(peer.max_frame(), pty::READ_BUFFER_LEN);
  EXPECT_GT(peer.output().size(), 3 * pty::READ_BUFFER_LEN);
}

TEST_F(PtyTest, ClosedSessionStreamEndsTheShell) {
  struct Case {
    const char* name;
    std::string command;  // typed before the manager hangs up; prints the shell's pid
  };
  velmora::platform::timing::set_scale_for_tests(0.05);  // hang-up grace 100 ms
  for (const Case& c : {Case{"shell that obeys the hang-up", "echo PID:$$\n"},
                        // Ignores SIGHUP and never reads its terminal: only the kill ends it.
                        Case{"program that ignores the hang-up", "trap '' HUP; echo PID:$$; exec sleep 1000\n"}}) {
    ShellPeer peer(rt, {"/bin/sh"});
    peer.start();
    peer.type(c.command);
    auto m = peer.wait_for(R"(PID:(\d+))");
    ASSERT_FALSE(m.empty()) << c.name;
    const pid_t pid = std::stoi(m[1]);
    peer.hang_up();
    auto r = peer.result();
    EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    // The call returned only after the shell was gone (and reaped).
    EXPECT_EQ(::kill(pid, 0), -1) << c.name;
    EXPECT_EQ(errno, ESRCH) << c.name;
    EXPECT_TRUE(peer.stream_ended()) << c.name;
  }
}

// The shell gets its terminal as its standard streams and nothing else the agent holds open
// (a listener and a connection here), also where the kernel lacks close_range().
TEST(PtyChild, InheritsOnlyItsTerminal) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket client(io);
  client.connect(listener.local_endpoint());
  const auto listing = [] {
    Runtime rt;
    ShellPeer peer(rt, {"ls", "-1", "/proc/self/fd"});
    peer.start();
    (void)peer.wait_for("(?!)");  // matches nothing: everything up to the end of the output
    return peer.output();
  };
  // 3 is the descriptor ls opens itself to read the directory.
  const std::string only_the_terminal = "0\r\n1\r\n2\r\n3\r\n";
  // The forked child first: the shell is started on the blocking pool, whose threads a child
  // forked after they have started would not have.
  const auto without = velmora::testing::in_child_without_close_range(listing);
  EXPECT_EQ(listing(), only_the_terminal);
  if (!without) GTEST_SKIP() << "no process without close_range() can be set up here (no seccomp filters)";
  EXPECT_EQ(*without, only_the_terminal) << "without close_range()";
}

TEST_F(PtyTest, FailuresAreReportedWithTheirText) {
  const std::size_t fds_before = open_descriptors();
  {
    // The stream ends before the start word: no terminal is opened.
    ShellPeer peer(rt, {"/bin/sh"});
    peer.send_raw({0x00});
    peer.hang_up();
    auto r = peer.result();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), TerminalServeError::Kind::Frame);
    ASSERT_TRUE(r.error().frame_error().has_value());
    EXPECT_TRUE(r.error().frame_error()->is_eof());
    EXPECT_TRUE(r.error().to_string().starts_with("terminal frame: i/o error: ")) << r.error().to_string();
  }
  struct SpawnCase {
    std::vector<std::string> cmd;
    std::string cwd;
  };
  for (const auto& c : {SpawnCase{{"/nonexistent/shell"}, "/tmp"}, SpawnCase{{"no-such-shell-here"}, "/tmp"},
                        SpawnCase{{"/bin/sh"}, "/nonexistent/dir"}}) {
    ShellPeer peer(rt, c.cmd, c.cwd);
    peer.start();
    auto r = peer.result();
    ASSERT_FALSE(r.ok()) << c.cmd[0];
    EXPECT_EQ(r.error().kind(), TerminalServeError::Kind::Spawn);
    EXPECT_EQ(r.error().to_string(), "failed to spawn shell: No such file or directory (os error 2)");
  }
  EXPECT_EQ(open_descriptors(), fds_before);
}

// A shell handle dropped while its process runs (a session task given up halfway) kills the
// process, and the process is reaped on the loop once it has exited: no zombie is left.
TEST_F(PtyTest, ADroppedShellIsKilledAndReaped) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  rt.run([](pid_t child) -> boost::asio::awaitable<int> {
    ShellProcess shell(child);
    shell.reap_on(co_await boost::asio::this_coro::executor);
    co_return 0;
  }(pid));
  const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + velmora::testing::WAIT_LIMIT;
  while (std::filesystem::exists(proc) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(std::filesystem::exists(proc)) << "the dropped shell's process was left running or unreaped";
}

TEST_F(PtyTest, UnknownFrameKindEndsTheCall) {
  velmora::platform::timing::set_scale_for_tests(0.05);
  ShellPeer peer(rt, {"/bin/sh"});
  peer.start();
  peer.send_raw({0, 0, 0, 1, 2});
  auto r = peer.result();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "terminal frame: unknown terminal frame kind 2");
}

}  // namespace
}  // namespace edge_terminal
