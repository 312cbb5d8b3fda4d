// The local web server over raw sockets: what a LAN client can send and how long and how
// many connections it can hold.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/timing.hpp"
#include "tests/support/log_capture.hpp"
#include "web_server.hpp"

namespace velmora::web_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking TCP client with deadlines, so that a server that never answers or never closes
// fails the test instead of hanging it.
class RawClient {
 public:
  // Connects from `from` (a loopback address such as "127.0.0.2") when given.
  explicit RawClient(std::uint16_t port, const char* from = nullptr) {
    open(from);
    connect(port);
  }
  // A socket only, for connect() later (it takes no further descriptor then).
  RawClient() { open(nullptr); }
  void connect(std::uint16_t port) {
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) close();
  }
  ~RawClient() { close(); }
  RawClient(RawClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RawClient(const RawClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view data) const {
    while (!data.empty()) {
      const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until the peer closes or the wait runs out; `closed` tells which.
  struct Received {
    std::string bytes;
    bool closed = false;
  };
  Received read_until_closed(std::chrono::milliseconds wait) const {
    Received out;
    read_while(
        wait, [&](const std::string&) { return true; }, out);
    return out;
  }
  // Whether the peer closes within the wait, whatever it sends first.
  bool closed_within(std::chrono::milliseconds wait) const { return read_until_closed(wait).closed; }
  // Reads until `bytes` holds one whole answer with a Content-Length body (or the wait runs
  // out, or the peer closes).
  Received read_answer(std::chrono::milliseconds wait) const {
    Received out;
    read_while(
        wait, [](const std::string& b) { return !complete_answer(b); }, out);
    return out;
  }

  static bool complete_answer(const std::string& b) {
    const auto end = b.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto cl = b.find("content-length: ");
    const auto cl_upper = b.find("Content-Length: ");
    const auto at = cl != std::string::npos && cl < end ? cl : cl_upper;
    if (at == std::string::npos || at > end) return true;
    const auto length = std::stoul(b.substr(at + 16));
    return b.size() >= end + 4 + length;
  }

 private:
  void open(const char* from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || from == nullptr) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) close();
  }

  template <typename More>
  // The wait is lengthened by the tests' slowdown (under an emulator the server's own
  // scaled time-outs are lengthened by it too).
  void read_while(std::chrono::milliseconds wait, More more, Received& out) const {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(wait * platform::timing::test_slowdown());
    while (more(out.bytes)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      char buf[4096];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        out.closed = true;
        return;
      }
      out.bytes.append(buf, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

class WebConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrilo-web-conn-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    platform::timing::set_scale_for_tests(1.0);
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  std::uint16_t start_server() {
    auto server = std::make_shared<WebServer>("127.0.0.1", 0, mode_);
    asio::co_spawn(pool_, WebServer::start(server), asio::detached);
    for (int i = 0; i < 400 && server->bound_port() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_NE(server->bound_port(), 0);
    return server->bound_port();
  }

  asio::thread_pool pool_{4};
  parts::cc::SharedConnectionMode mode_ = parts::cc::make_connection_mode();
  std::filesystem::path dir_, old_cwd_;
};

TEST_F(WebConnectionsTest, RequestFormsAreAnsweredAsHttpRequires) {
  const auto port = start_server();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string status;
    std::string body;  // prefix of the body
  };
  const Case cases[] = {
      {"absolute-form target", "GET http://127.0.0.1:" + std::to_string(port) + "/state?x=1 HTTP/1.1\r\n" + host,
       "HTTP/1.1 200 OK", R"({"state":"offline"})"},
      {"absolute-form target, scheme in capitals", "GET HTTP://device/state HTTP/1.1\r\n" + host, "HTTP/1.1 200 OK",
       R"({"state":"offline"})"},
      {"absolute-form target without a path", "GET http://device HTTP/1.1\r\n" + host, "HTTP/1.1 200 OK",
       "<!doctype html>"},
      {"not a request line", "HELLO\r\n" + host, "HTTP/1.1 400 Bad Request", "Bad Request"},
      {"unknown version", "GET /state HTTP/9\r\n" + host, "HTTP/1.1 400 Bad Request", "Bad Request"},
      {"header without a colon", "GET /state HTTP/1.1\r\nNo colon here\r\n" + host, "HTTP/1.1 400 Bad Request",
       "Bad Request"},
      {"unreadable length", "POST /state HTTP/1.1\r\nContent-Length: many\r\n" + host, "HTTP/1.1 400 Bad Request",
       "Bad Request"},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    ASSERT_TRUE(client.ok());
    client.send(c.request + "Connection: close\r\n\r\n");
    const auto got = client.read_until_closed(5000ms);
    EXPECT_TRUE(got.closed) << c.what;
    EXPECT_EQ(status_line(got.bytes), c.status) << c.what << "\n" << got.bytes;
    EXPECT_TRUE(body_of(got.bytes).starts_with(c.body)) << c.what << "\n" << got.bytes;
  }
}

TEST_F(WebConnectionsTest, HeadAnswersCarryNoBodyOnAKeptConnection) {
  const auto port = start_server();
  for (const char* path : {"/state", "/", "/favicon.ico", "/missing"}) {
    RawClient client(port);
    ASSERT_TRUE(client.ok());
    client.send(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: x\r\n\r\nGET " + path +
                " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto got = client.read_until_closed(5000ms);
    ASSERT_TRUE(got.closed) << path;
    // The HEAD answer's headers are followed at once by the GET answer.
    const auto head_end = got.bytes.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << path;
    const std::string head = got.bytes.substr(0, head_end + 4);
    const std::string rest = got.bytes.substr(head_end + 4);
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 ")) << path << "\n" << got.bytes;
    EXPECT_EQ(status_line(head), status_line(rest)) << path;
    // The HEAD answer announces the length the GET answer's body has.
    const auto get_end = rest.find("\r\n\r\n");
    ASSERT_NE(get_end, std::string::npos);
    const auto body_length = rest.size() - get_end - 4;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body_length) + "\r\n"), std::string::npos) << path << "\n"
                                                                                                       << head;
  }
}

TEST_F(WebConnectionsTest, SilentSlowAndIdleConnectionsAreClosed) {
  platform::timing::set_scale_for_tests(0.01);
  const auto port = start_server();
  struct Case {
    const char* what;
    std::string first_send;
    bool answered;
  };
  const Case cases[] = {
      {"nothing sent", "", false},
      {"a request cut off in its headers", "GET /state HTTP/1.1\r\nHo", false},
      {"idle after an answered request", "GET /state HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    ASSERT_TRUE(client.ok());
    client.send(c.first_send);
    const auto got = client.read_until_closed(5000ms);
    EXPECT_TRUE(got.closed) << c.what;
    EXPECT_EQ(got.bytes.starts_with("HTTP/1.1 200 OK"), c.answered) << c.what << "\n" << got.bytes;
  }
}

// Kept-alive connections that each got an answer, from the given address.
std::vector<RawClient> answered_connections(std::uint16_t port, const char* from, std::size_t count) {
  std::vector<RawClient> held;
  for (std::size_t i = 0; i < count; ++i) {
    held.emplace_back(port, from);
    EXPECT_TRUE(held.back().ok());
    held.back().send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(RawClient::complete_answer(held.back().read_answer(5000ms).bytes)) << from << " " << i;
  }
  return held;
}

TEST_F(WebConnectionsTest, OpenConnectionsAreCapped) {
  const auto port = start_server();
  // As many as are served at once, from as many clients as it takes.
  std::vector<RawClient> held;
  const char* clients[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (const char* from : clients) {
    for (auto& c : answered_connections(port, from, WebServer::MAX_CONNECTIONS / std::size(clients))) {
      held.push_back(std::move(c));
    }
  }
  ASSERT_EQ(held.size(), WebServer::MAX_CONNECTIONS);
  RawClient extra(port, "127.0.0.5");
  ASSERT_TRUE(extra.ok());  // taken, but it waits for a place
  extra.send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(extra.read_answer(300ms).bytes, "");

  held.front().close();
  const auto got = extra.read_answer(5000ms);
  EXPECT_EQ(status_line(got.bytes), "HTTP/1.1 200 OK");
}

// One client address holds at most its share of the connections served at once; its further
// connections wait (each is served once one of its own ends), and every other client is still
// served.
TEST_F(WebConnectionsTest, OneClientCannotTakeEveryConnection) {
  // The connections wait far longer than the test takes (under an emulator too): no idle
  // time-out frees a place behind the test's back.
  platform::timing::set_scale_for_tests(10.0);
  const auto port = start_server();
  std::vector<RawClient> held = answered_connections(port, "127.0.0.1", WebServer::MAX_CONNECTIONS_PER_CLIENT);
  std::vector<RawClient> waiting;
  for (std::size_t i = held.size(); i < WebServer::MAX_CONNECTIONS; ++i) {
    waiting.emplace_back(port, "127.0.0.1");
    ASSERT_TRUE(waiting.back().ok());
    waiting.back().send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  EXPECT_EQ(waiting.front().read_answer(300ms).bytes, "");
  // Only a few of them wait; the client's further connections are closed at once.
  std::vector<RawClient> still_waiting;
  for (auto& w : waiting) {
    if (!w.closed_within(100ms)) still_waiting.push_back(std::move(w));
  }
  waiting = std::move(still_waiting);
  EXPECT_EQ(waiting.size(), WebServer::MAX_WAITING_PER_CLIENT);

  RawClient other(port, "127.0.0.2");
  ASSERT_TRUE(other.ok());
  other.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(other.read_until_closed(5000ms).bytes), "HTTP/1.1 200 OK");

  // One of the client's own ends: one of its waiting connections is served.
  held.front().close();
  std::size_t served = 0;
  for (const auto& w : waiting) served += RawClient::complete_answer(w.read_answer(served == 0 ? 5000ms : 100ms).bytes);
  EXPECT_EQ(served, 1u);
}

// A connection that waits for its client's turn waits only so long, and one that says nothing is
// closed well before the idle limit of a connection that has been answered.
TEST_F(WebConnectionsTest, WaitingAndSilentConnectionsAreClosedAtTheirLimits) {
  platform::timing::set_scale_for_tests(0.05);  // idle limit 1.5 s; silence 250 ms; waiting 500 ms
  const auto port = start_server();
  std::vector<RawClient> held = answered_connections(port, "127.0.0.1", WebServer::MAX_CONNECTIONS_PER_CLIENT);
  RawClient waiting(port, "127.0.0.1");
  RawClient silent(port, "127.0.0.2");
  ASSERT_TRUE(waiting.ok() && silent.ok());
  waiting.send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto got = waiting.read_until_closed(1000ms);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
  EXPECT_TRUE(silent.closed_within(100ms));
  // The answered ones are still open.
  for (const auto& h : held) EXPECT_FALSE(h.closed_within(0ms));
}

// Floods that take every place another client could get: any other address still gets "/state"
// within a second of connecting (real durations: no time limit frees a place meanwhile).
TEST_F(WebConnectionsTest, AnyOtherAddressIsServedWithinASecondDuringAFlood) {
  // Two thousand clients beside their server's side in this process.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t needed = 4500;
  if (limit.rlim_cur < needed) {
    if (limit.rlim_max < needed)
      GTEST_SKIP() << "needs " << needed << " descriptors, the hard limit is " << limit.rlim_max;
    rlimit raised = limit;
    raised.rlim_cur = needed;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  struct Flood {
    const char* what;
    std::function<std::vector<RawClient>(std::uint16_t)> make;
  };
  const Flood floods[] = {
      {"one address with 8 busy and 32 idle connections",
       [](std::uint16_t port) {
         std::vector<RawClient> held = answered_connections(port, "127.0.0.1", 8);
         for (int i = 0; i < 32; ++i) held.emplace_back(port, "127.0.0.1");
         return held;
       }},
      {"250 addresses with 2,000 silent connections",
       [](std::uint16_t port) {
         std::vector<RawClient> held;
         for (int a = 1; a <= 250; ++a) {
           const std::string from = "127.1.0." + std::to_string(a);
           for (int i = 0; i < 8; ++i) held.emplace_back(port, from.c_str());
         }
         return held;
       }},
  };
  for (const auto& flood : floods) {
    const auto port = start_server();
    const std::vector<RawClient> held = flood.make(port);
    for (const auto& h : held) ASSERT_TRUE(h.ok()) << flood.what;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      const auto connecting = Clock::now();
      RawClient client(port, from);
      ASSERT_TRUE(client.ok());
      client.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      const auto got = client.read_answer(1000ms);
      EXPECT_EQ(status_line(got.bytes), "HTTP/1.1 200 OK")
          << flood.what << ", from " << from << ": nothing after "
          << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connecting).count() << " ms";
    }
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// The process's descriptor limit lowered to a few above what is open now, for the life of the
// object.
class FewDescriptors {
 public:
  FewDescriptors() {
    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old_), 0);
    rlimit low = old_;
    low.rlim_cur = open_now + 16;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~FewDescriptors() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old_), 0); }
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;

 private:
  rlimit old_{};
};

// Idle clients until the server's side has run out of descriptors (each connection costs one
// descriptor on either side here), as its log says; false when it never did.
bool idle_until_out_of_descriptors(std::uint16_t port, const testing::LogCapture& logs, std::vector<RawClient>& idle) {
  const auto deadline = Clock::now() + 10s;
  auto ran_out = [&] {
    for (const auto& m : logs.messages())
      if (m.find("Too many open files") != std::string::npos) return true;
    return false;
  };
  while (!ran_out() && Clock::now() < deadline) {
    if (idle.size() < 40) {
      RawClient c(port);
      if (c.ok()) idle.push_back(std::move(c));
    }
    std::this_thread::sleep_for(2ms);
  }
  return ran_out();
}

TEST_F(WebConnectionsTest, AcceptSurvivesRunningOutOfDescriptors) {
  platform::timing::set_scale_for_tests(0.01);
  testing::LogCapture logs;
  const auto port = start_server();
  {
    FewDescriptors few;
    std::vector<RawClient> idle;
    ASSERT_TRUE(idle_until_out_of_descriptors(port, logs, idle));
  }

  // Serving goes on once descriptors are free again.
  std::string answer;
  for (int attempt = 0; attempt < 50 && !answer.starts_with("HTTP/1.1 200 OK"); ++attempt) {
    RawClient client(port);
    if (client.ok()) {
      client.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      answer = client.read_until_closed(1000ms).bytes;
    }
    if (!answer.starts_with("HTTP/1.1 200 OK")) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(answer), R"({"state":"offline"})");
  for (const auto& m : logs.messages()) EXPECT_FALSE(m.starts_with("ERROR: Web server error: ")) << m;
}

// At the descriptor cap, with silent connections holding every descriptor left, a newcomer that
// asks for something pushes out the oldest silent connection and is served at once (real
// durations: no time limit frees a descriptor meanwhile).
TEST_F(WebConnectionsTest, AtTheDescriptorCapANewcomerPushesOutASilentConnection) {
  testing::LogCapture logs;
  const auto port = start_server();
  RawClient newcomer;  // its socket made while descriptors are still there
  ASSERT_TRUE(newcomer.ok());
  std::string answer;
  {
    FewDescriptors few;
    std::vector<RawClient> silent;
    ASSERT_TRUE(idle_until_out_of_descriptors(port, logs, silent));
    newcomer.connect(port);
    ASSERT_TRUE(newcomer.ok());
    newcomer.send("GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    answer = newcomer.read_answer(1000ms).bytes;
  }
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace velmora::web_server
