/*
 * Tests HttpClient against two kinds of peers: FakeCloud, the scripted HTTP(S) server of the test
 * fakes that records each request, and RawServer, a plain TCP peer that sends exact bytes. The
 * tests cover the request head on the wire, framing of answers, the body limit and body hooks,
 * whole-request and idle time-outs, cancellation, TLS verification, session resumption and its
 * cache, trust taken from environment variables, redirects, and refusal of bad URLs and header
 * text. Each request runs to the end on a fresh io_context through run and send, so these calls
 * block the test thread.
 */
#include "platform/http_client.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "platform/tls.hpp"
#include "tests/fakes/fake_cloud.hpp"
#include "tests/fakes/test_pki.hpp"

namespace velmora::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using fakes::CloudAnswer;
using fakes::FakeCloud;

// Runs the awaitable on its own io_context until the loop has no work left and returns the value
// the wrapping coroutine stored.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context ioc;
  std::optional<T> out;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  ioc.run();
  return std::move(*out);
}

// Blocking send on a const client; each call gets a fresh io_context from run.
Result<HttpResponse> send(const HttpClient& client, HttpRequest request) {
  return run(client.send(std::move(request)));
}

// Plain-TCP peer for one connection: keeps the request head it read and answers with fixed
// bytes (or, with an empty answer, stays silent until the client gives up). The answer may come
// in parts with a pause between them, and the peer may then stay silent instead of closing.
class RawServer {
 public:
  // A single answer, sent at once, with no silence after it.
  explicit RawServer(std::string answer) : RawServer(std::vector<std::string>{std::move(answer)}, 0ms, false) {}
  RawServer(std::vector<std::string> parts, std::chrono::milliseconds gap, bool silent_after)
      : answer_(std::move(parts)) {
    // The thread serves exactly one connection: it accepts, reads up to the blank line that ends
    // the request head, stores what it read, and answers.
    thread_ = std::thread([this, gap, silent_after] {
      asio::ip::tcp::socket socket(ioc_);
      acceptor_.accept(socket);
      std::string data;
      boost::system::error_code ec;
      // read_until may read past the blank line into the body, so received() can hold more than
      // the head; tests compare only a prefix of it.
      asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", ec);
      {
        std::lock_guard lock(mutex_);
        // received() is called from the test thread, hence the lock.
        received_ = data;
      }
      // Parts go out in order with a pause before each one after the first; the first write error
      // stops the rest.
      for (std::size_t i = 0; i < answer_.size() && !ec; ++i) {
        if (i > 0) std::this_thread::sleep_for(gap);
        // An empty part writes nothing, so RawServer("") accepts and then says nothing at all.
        if (!answer_[i].empty()) asio::write(socket, asio::buffer(answer_[i]), ec);
      }
      // Silent mode reads and discards until the client closes, so the connection stays open
      // without answering; this is how stalled peers are made.
      if (silent_after || answer_.front().empty()) {
        char sink[64];
        while (!ec) socket.read_some(asio::buffer(sink), ec);
      }
    });
  }
  // The join waits until the thread has served its one connection, so every RawServer must get a
  // connection from the client before it is destroyed, or the destructor hangs on accept.
  ~RawServer() { thread_.join(); }

  // url() and port() work from construction on, because the acceptor is already bound before the
  // thread starts.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  asio::io_context ioc_;
  // Port 0 takes a free port; this member needs ioc_, which is declared before it and is therefore
  // built first.
  asio::ip::tcp::acceptor acceptor_{ioc_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::string> answer_;
  mutable std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// Each test gets a fresh FakeCloud and HttpClient; test_pki() runs first so the test certificates
// exist.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { fakes::test_pki(); }
  FakeCloud cloud;
  HttpClient client;
};

// The fake answers with headers in an order and spelling of its own, to see whether the client
// keeps them.
TEST_F(HttpClientTest, SendsHeadersInGivenOrderAndSpellingAndReadsAnswer) {
  cloud.set_answer("POST", "/agent/authenticated/builds/add-log",
                   {201, {{"X-Second", "b"}, {"x-first", "a"}, {"Content-Type", "text/plain"}}, "created", 0ms, false});
  HttpRequest request{.method = "POST",
                      .url = cloud.base_url() + "/agent/authenticated/builds/add-log?x=1&y=%20",
                      .headers = {{"Content-Type", "application/json"},
                                  {"Accept", "application/json"},
                                  {"Agent-Id", "agent-1"},
                                  {"Agent-Secret", "s3cret"}},
                      .body = R"({"buildId":"b1"})"};
  auto response = send(client, request);
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "created");
  ASSERT_GE(response->headers.size(), 3u);
  // Response headers keep the peer's order and case, while header() finds a name in any case.
  EXPECT_EQ(response->headers[0], (HttpHeader{"X-Second", "b"}));
  EXPECT_EQ(response->headers[1], (HttpHeader{"x-first", "a"}));
  EXPECT_EQ(response->header("X-FIRST"), "a");
  // The peer counted the 7 bytes of "created".
  EXPECT_EQ(response->header("content-length"), "7");
  EXPECT_EQ(response->header("Missing"), std::nullopt);

  auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The target goes out as given, the already-encoded %20 included.
  EXPECT_EQ(seen[0].target, "/agent/authenticated/builds/add-log?x=1&y=%20");
  EXPECT_EQ(seen[0].body, R"({"buildId":"b1"})");
  // The client adds only Host, first, and Content-Length, last: 16 is the length of the JSON body.
  // Every caller header keeps its place and spelling.
  const HttpHeaders expected{{"Host", "127.0.0.1:" + std::to_string(cloud.port())},
                             {"Content-Type", "application/json"},
                             {"Accept", "application/json"},
                             {"Agent-Id", "agent-1"},
                             {"Agent-Secret", "s3cret"},
                             {"Content-Length", "16"}};
  EXPECT_EQ(seen[0].headers, expected);
}

TEST_F(HttpClientTest, StatusCodesAreAnswersNotFailures) {
  // Error statuses still give an ok result; only transport failures are errors.
  for (int status : {200, 204, 401, 404, 500, 503}) {
    cloud.set_answer("GET", "/s", CloudAnswer::json(R"({"message":"m"})", status));
    auto response = send(client, {.url = cloud.base_url() + "/s"});
    ASSERT_TRUE(response.ok()) << status << ": " << response.error().message;
    EXPECT_EQ(response->status, status);
    // For 204 the client gives an empty body.
    EXPECT_EQ(response->body, status == 204 ? "" : R"({"message":"m"})") << status;
  }
  // Unscripted routes of the fake answer 404 with an empty body.
  auto missing = send(client, {.url = cloud.base_url() + "/nowhere"});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

// One client, 24 requests at once, on an io_context run by four threads.
TEST_F(HttpClientTest, ManyRequestsAtOnceFromAMultiThreadedRuntime) {
  cloud.set_answer("POST", "/echo", {.body = "ok"});
  constexpr int REQUESTS = 24;
  asio::io_context ioc(4);
  std::atomic<int> answered{0};
  for (int i = 0; i < REQUESTS; ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          HttpRequest request{
              .method = "POST", .url = cloud.base_url() + "/echo", .body = std::to_string(i), .timeout = 10s};
          auto r = co_await client.send(std::move(request));
          if (r.ok() && r->status == 200 && r->body == "ok") ++answered;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), REQUESTS);
  std::set<std::string> bodies;
  for (const auto& r : cloud.requests()) bodies.insert(r.body);
  // Each request has a different body, so 24 distinct bodies at the fake means each request
  // arrived exactly once.
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(REQUESTS));
}

// Wire rules: GET without a body gets no Content-Length, POST with an empty body gets
// "Content-Length: 0", a caller's Content-Length is not doubled and keeps its place after Host,
// and a caller's own host header replaces the added Host.
TEST(HttpClientWire, AddsOnlyHostFirstAndContentLengthForBodiesAndPayloadMethods) {
  struct Case {
    std::string method, body;
    HttpHeaders headers;
    std::string expected_head;
  };
  const std::vector<Case> cases = {
      {"GET", "", {{"accept", "*/*"}}, "GET /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\naccept: */*\r\n\r\n"},
      {"POST", "", {}, "POST /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 0\r\n\r\n"},
      {"PUT",
       "abc",
       {{"Content-Length", "3"}, {"X-a", "1"}},
       "PUT /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 3\r\nX-a: 1\r\n\r\n"},
      {"DELETE", "", {{"host", "example.test"}}, "DELETE /p?q=1 HTTP/1.1\r\nhost: example.test\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, since each serves one connection.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    std::string expected = c.expected_head;
    // The server's port is only known now; 6 is the length of "{port}".
    if (auto at = expected.find("{port}"); at != std::string::npos) {
      expected.replace(at, 6, std::to_string(server.port()));
    }
    HttpClient client;
    auto response =
        send(client, {.method = c.method, .url = server.url("/p?q=1"), .headers = c.headers, .body = c.body});
    ASSERT_TRUE(response.ok()) << c.method << ": " << response.error().message;
    EXPECT_EQ(response->body, "ok");
    // Only the prefix is compared, since the server may have read a body after the head.
    EXPECT_EQ(server.received().substr(0, expected.size()), expected) << c.method;
  }
}

TEST(HttpClientWire, ReadsBodiesFramedByChunksOrConnectionEnd) {
  {
    // Two chunks of 3 and 2 bytes followed by the zero-length last chunk give "abcde".
    RawServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    auto response = send(HttpClient{}, {.url = server.url("/")});
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->body, "abcde");
  }
  {
    // With no length and no chunks, the body runs to the connection's end.
    RawServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
    auto response = send(HttpClient{}, {.url = server.url("/")});
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->body, "until the end");
  }
}

TEST(HttpClientWire, BodyOverTheLimitFailsTheRequest) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world");
  // The 11-byte body exceeds the 10-byte limit, so the request fails, and not as a time-out.
  HttpClient client(HttpClientOptions{.max_body_bytes = 10});
  auto response = send(client, {.url = server.url("/")});
  ASSERT_FALSE(response.ok());
  EXPECT_FALSE(response.error().timed_out);
}

// The hook between an answer's head and its body gets the announced length (none for chunks or
// a body up to the connection's end) and is not called for interim answers or answers without
// a body.
TEST(HttpClientWire, BeforeBodyGetsTheAnnouncedLengthOfBodiesOnly) {
  struct Case {
    std::string method, answer, body;
    std::vector<std::optional<std::uint64_t>> calls;
  };
  // The interim 100 answer is skipped and the hook is called only for the final 200, with 2. A
  // zero length, a 204 and a HEAD answer have no body, so the hook is not called.
  const Case cases[] = {
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", {5}},
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc", {std::nullopt}},
      {"GET", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", "until the end", {std::nullopt}},
      {"GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", {2}},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", {}},
      {"GET", "HTTP/1.1 204 No Content\r\n\r\n", "", {}},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "", {}},
  };
  for (const auto& c : cases) {
    RawServer server(c.answer);
    std::vector<std::optional<std::uint64_t>> calls;
    HttpRequest request{.method = c.method, .url = server.url("/")};
    // Returning true lets the body be read.
    request.before_body = [&calls](std::optional<std::uint64_t> length) -> asio::awaitable<bool> {
      calls.push_back(length);
      co_return true;
    };
    auto response = send(HttpClient{}, std::move(request));
    ASSERT_TRUE(response.ok()) << c.answer << ": " << response.error().message;
    EXPECT_EQ(response->body, c.body) << c.answer;
    EXPECT_EQ(calls, c.calls) << c.answer;
  }
}

// The caller sees the body grow after each read and can stop the reading from either hook: the
// request then fails as a body failure, with nothing more read. A head with more fields than
// allowed fails the request before its body is read.
TEST(HttpClientWire, BodyHooksCanStopTheReadingAndHeadsCanBeCapped) {
  // The head and the first chunk go out at once and the rest follows 100 ms later, so the body
  // arrives in at least two reads and after_body_read sees 3 before 7.
  const std::string answer = "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n";
  const std::string rest = "4\r\ndefg\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    bool stop_before, stop_after;
    std::optional<std::size_t> max_fields;
    bool ok;
    std::vector<std::uint64_t> seen;  // sizes after_body_read was called with, at least
  };
  // A cap of 2 fields admits X-A and Transfer-Encoding, and a cap of 1 refuses the head.
  const Case cases[] = {
      {"read to the end", false, false, 2, true, {3, 7}},
      {"stopped before the body", true, false, std::nullopt, false, {}},
      {"stopped once some body has come", false, true, std::nullopt, false, {3}},
      {"too many header fields", false, false, 1, false, {}},
  };
  for (const auto& c : cases) {
    RawServer server({answer, rest}, 100ms, false);
    std::vector<std::uint64_t> seen;
    HttpRequest request{.url = server.url("/")};
    request.max_header_fields = c.max_fields;
    request.before_body = [&c](std::optional<std::uint64_t>) -> asio::awaitable<bool> { co_return !c.stop_before; };
    request.after_body_read = [&](std::uint64_t received) -> asio::awaitable<bool> {
      // A read may bring a chunk's size line alone: sizes repeat, and may start at 0.
      if (received > 0 && (seen.empty() || seen.back() != received)) seen.push_back(received);
      // Stops the reading at the first call that reports body bytes.
      co_return !(c.stop_after && received > 0);
    };
    auto response = send(HttpClient{}, std::move(request));
    EXPECT_EQ(response.ok(), c.ok) << c.name;
    EXPECT_EQ(seen, c.seen) << c.name;
    if (c.ok) {
      EXPECT_EQ(response->body, "abcdefg") << c.name;
    } else {
      // Only the header cap fails before the body, so in_body is false exactly when a cap was set;
      // the ok case with its cap of 2 does not get here.
      EXPECT_EQ(response.error().in_body, !c.max_fields) << c.name << ": " << response.error().message;
    }
  }
}

TEST_F(HttpClientTest, TimesOutOnPeerThatNeverAnswers) {
  // The fake accepts this request but never answers it.
  cloud.set_answer("GET", "/silent", {.never_answer = true});
  auto response = send(client, {.url = cloud.base_url() + "/silent", .timeout = 200ms});
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().timed_out) << response.error().message;

  // The client-wide default applies when the request sets none; a request's own wins.
  HttpClient short_client(HttpClientOptions{.timeout = 150ms});
  auto by_default = send(short_client, {.url = cloud.base_url() + "/silent"});
  ASSERT_FALSE(by_default.ok());
  EXPECT_TRUE(by_default.error().timed_out);
  // The 300 ms delay exceeds the client's 150 ms default, but the request's own 5 s applies.
  cloud.set_answer("GET", "/slow", {.body = "late", .delay = 300ms});
  auto overridden = send(short_client, {.url = cloud.base_url() + "/slow", .timeout = 5s});
  ASSERT_TRUE(overridden.ok()) << overridden.error().message;
  EXPECT_EQ(overridden->body, "late");
}

// The inactivity limit ends an exchange that stops moving, however it stopped, and lets one
// that keeps moving run past it.
TEST(HttpClientWire, IdleLimitEndsStalledExchangesNotSlowOnes) {
  // The head announces 10 bytes, so any answer with fewer bytes is incomplete.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  {
    // Five pieces 150 ms apart: 600 ms in all, never 400 ms without a byte.
    RawServer server({head + "ab", "cd", "ef", "gh", "ij"}, 150ms, false);
    auto response = send(HttpClient{}, {.url = server.url("/"), .idle_timeout = 400ms});
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->body, "abcdefghij");
  }
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    bool silent_after;
    bool keep_head;
    bool timed_out;
  };
  // An empty part sends nothing at all. In the closed case the server thread ends and closes the
  // socket after 2 of the 10 bytes, so that failure is not a time-out.
  const Case cases[] = {
      {"silent before the head", {""}, true, false, true},
      {"silent within the head", {"HTTP/1.1 200 OK\r\nContent-Le"}, true, false, true},
      {"silent within the body", {head + "ab"}, true, false, true},
      {"silent within the body, head kept", {head + "ab"}, true, true, true},
      {"closed within the body, head kept", {head + "ab"}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.parts, 0ms, c.silent_after);
    auto response =
        send(HttpClient{}, {.url = server.url("/"), .idle_timeout = 200ms, .keep_head_on_body_error = c.keep_head});
    // Without keep_head_on_body_error, every incomplete exchange fails the whole request.
    if (!c.keep_head) {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().timed_out, c.timed_out) << response.error().message;
      continue;
    }
    // The answer's head is given back with the reason its body is incomplete.
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "ab");
    ASSERT_TRUE(response->body_error.has_value());
    EXPECT_EQ(response->body_error->timed_out, c.timed_out) << response->body_error->message;
  }
}

// The request races a wait for the fake to have received it; when the wait wins, the || operator
// cancels the request.
TEST_F(HttpClientTest, CancelledWaitFailsTheRequestAndClosesItsConnection) {
  cloud.set_answer("GET", "/silent", {.never_answer = true});
  asio::io_context ioc;
  std::optional<std::variant<Result<HttpResponse>, std::monostate>> outcome;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        HttpRequest request{.url = cloud.base_url() + "/silent"};  // no time-out of its own
        // The wait is given up once the request has reached the peer (however long the
        // handshake takes on a loaded machine).
        auto arrived = [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          // Polls every 5 ms, at most 2000 times (10 s), until the fake has recorded the request.
          for (int i = 0; i < 2000 && cloud.requests_to("GET", "/silent").empty(); ++i) {
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
          }
        };
        // Index 1 of the variant means the wait won and the request was cancelled.
        outcome.emplace(co_await (client.send(std::move(request)) || arrived()));
      },
      asio::detached);
  // Returns once the abandoned request has let go of its connection; the bound only keeps a
  // broken client from hanging the test.
  ioc.run_for(30s);
  // A stopped loop means it ran out of work within the bound, so the cancelled request finished
  // its cleanup and let go of its connection.
  EXPECT_TRUE(ioc.stopped());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->index(), 1u);
  // Exactly one request reached the fake: cancelling does not send it again.
  EXPECT_EQ(cloud.requests_to("GET", "/silent").size(), 1u);
}

TEST(HttpClientWire, TimesOutWhenPeerAcceptsButNeverHandshakes) {
  // The server accepts and then sends nothing, so the TLS handshake never gets an answer. Its
  // thread reads until the client closes, which the time-out brings about.
  RawServer server("");
  HttpClient client;
  auto response = send(client, {.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/", .timeout = 200ms});
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().timed_out) << response.error().message;
}

TEST(HttpClientWire, ConnectionRefusedIsAnErrorWithoutTimeOut) {
  std::uint16_t port;
  {
    asio::io_context ioc;
    asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    // The acceptor is bound and released at the end of the block, so the test relies on nothing
    // listening on this port when the request is made.
    port = acceptor.local_endpoint().port();
  }
  auto response = send(HttpClient{}, {.url = "http://127.0.0.1:" + std::to_string(port) + "/", .timeout = 5s});
  ASSERT_FALSE(response.ok());
  EXPECT_FALSE(response.error().timed_out);
}

// The first two certificates name neither the host used nor its address; the third names them but
// is not signed by the trusted test authority.
TEST(HttpClientTls, RejectsPeersThatCannotBeVerified) {
  fakes::test_pki();
  struct Case {
    const char* name;
    std::vector<std::string> dns, ips;
    bool untrusted;
    const char* host;
  } cases[] = {
      {"other-name", {"other.example"}, {"10.1.1.1"}, false, "127.0.0.1"},
      {"other-name-dns", {"other.example"}, {"127.0.0.2"}, false, "localhost"},
      {"untrusted-ca", {"localhost"}, {"127.0.0.1"}, true, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto cert = fakes::make_test_certificate(c.name, c.dns, c.ips, c.untrusted);
    FakeCloud peer(0, cert.cert, cert.key);
    peer.set_answer("GET", "/", {.body = "should not be read"});
    auto response =
        send(HttpClient{}, {.url = std::string("https://") + c.host + ":" + std::to_string(peer.port()) + "/"});
    EXPECT_FALSE(response.ok()) << c.name;
    // Verification fails during the handshake, so the peer records no request.
    EXPECT_TRUE(peer.requests().empty()) << c.name;
  }
  // The same server certificates pass when they do name the host.
  FakeCloud good;
  good.set_answer("GET", "/", {.body = "fine"});
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto response =
        send(HttpClient{}, {.url = std::string("https://") + host + ":" + std::to_string(good.port()) + "/"});
    ASSERT_TRUE(response.ok()) << host << ": " << response.error().message;
    EXPECT_EQ(response->body, "fine");
  }
}

// The periodic cloud requests each open a connection: after the first one, a server is asked
// for no further certificate chain, but only under the host name and port it was verified for.
TEST(HttpClientTls, LaterConnectionsResumeTheSessionOfTheSameHostAndPortOnly) {
  // Resumption is keyed on the host name as written plus the port: "localhost" on the first server
  // is a new key even though it is the same server, and going to the second server does not drop
  // the first one's session.
  fakes::test_pki();
  FakeCloud first, second;
  for (auto* peer : {&first, &second}) peer->set_answer("GET", "/", {.body = "fine"});
  auto get = [](const std::string& host, const FakeCloud& peer) {
    auto response = send(HttpClient{}, {.url = "https://" + host + ":" + std::to_string(peer.port()) + "/"});
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->body, "fine");
  };
  struct Step {
    const char* host;
    FakeCloud* peer;
    bool resumed;
  } steps[] = {
      {"127.0.0.1", &first, false}, {"127.0.0.1", &first, true}, {"127.0.0.1", &first, true},
      {"localhost", &first, false}, {"localhost", &first, true}, {"127.0.0.1", &second, false},
      {"127.0.0.1", &second, true}, {"127.0.0.1", &first, true},
  };
  std::vector<bool> expected_first, expected_second;
  for (const auto& step : steps) {
    get(step.host, *step.peer);
    (step.peer == &first ? expected_first : expected_second).push_back(step.resumed);
  }
  auto resumed = [](const FakeCloud& peer) {
    std::vector<bool> out;
    for (const auto& r : peer.requests()) out.push_back(r.tls_resumed);
    return out;
  };
  EXPECT_EQ(resumed(first), expected_first);
  EXPECT_EQ(resumed(second), expected_second);
}

// A session is offered only within a day of the full handshake that verified the server's
// chain; resuming it does not make it younger, so every server's chain is checked at least
// once a day.
TEST(HttpClientTls, SessionsAreOfferedOnlyWithinADayOfTheirVerification) {
  fakes::test_pki();
  FakeCloud peer;
  peer.set_answer("GET", "/", {.body = "fine"});
  // Ticks of the fake clock are kept in an atomic, which the clock function reads on every call.
  auto clock = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
  const auto start = std::chrono::steady_clock::now();
  // The test clock starts at the real now and moves only when a step stores a new offset.
  tls::set_clock_for_tests([clock, start] { return start + std::chrono::steady_clock::duration(clock->load()); });
  struct Step {
    std::chrono::minutes at;  // since the first connection
    bool resumed;
  } steps[] = {
      {0h, false},          // verifies the chain
      {23h, true},          // resumed within the day
      {24h + 1min, false},  // the resumption at 23 h did not extend it
      {25h, true},          // from the new verification at 24 h 1 min
      {49h, false},
  };
  std::vector<bool> expected;
  for (const auto& step : steps) {
    // Converts the step's minutes to steady_clock ticks for the fake clock.
    clock->store(std::chrono::duration_cast<std::chrono::steady_clock::duration>(step.at).count());
    auto response = send(HttpClient{}, {.url = peer.base_url() + "/"});
    ASSERT_TRUE(response.ok()) << response.error().message;
    expected.push_back(step.resumed);
  }
  // An empty function puts the real clock back for later tests.
  tls::set_clock_for_tests({});
  std::vector<bool> resumed;
  for (const auto& r : peer.requests()) resumed.push_back(r.tls_resumed);
  EXPECT_EQ(resumed, expected);
}

// The cache keeps the sessions of the 32 servers used last: a server used again stays, the one
// left unused longest goes first.
TEST(HttpClientTls, TheSessionCacheDropsTheLeastRecentlyUsedServer) {
  fakes::test_pki();
  // One server under an address that sorts first, 32 more under another name.
  FakeCloud kept;
  std::vector<std::unique_ptr<FakeCloud>> others;
  // 32 more servers plus kept make 33, one more than the cache holds.
  for (int i = 0; i < 32; ++i) others.push_back(std::make_unique<FakeCloud>());
  kept.set_answer("GET", "/", {.body = "fine"});
  for (auto& o : others) o->set_answer("GET", "/", {.body = "fine"});
  auto get = [](const std::string& url) {
    auto response = send(HttpClient{}, {.url = url});
    ASSERT_TRUE(response.ok()) << response.error().message;
  };
  // The others are reached under "localhost", while kept uses its base URL.
  auto other_url = [&](int i) { return "https://localhost:" + std::to_string(others[i]->port()) + "/"; };
  get(kept.base_url() + "/");
  // kept and others 0 to 30 make 32 entries. kept is then used again and becomes the most recent,
  // so others[31] evicts others[0], the least recently used, and the last visit to others[0] needs
  // a full handshake.
  for (int i = 0; i < 31; ++i) get(other_url(i));  // the cache is full now
  get(kept.base_url() + "/");                      // resumed, and the most recent again
  get(other_url(31));                              // drops the least recently used: others[0]
  get(kept.base_url() + "/");
  get(other_url(0));
  auto resumed = [](const FakeCloud& peer) {
    std::vector<bool> out;
    for (const auto& r : peer.requests()) out.push_back(r.tls_resumed);
    return out;
  };
  EXPECT_EQ(resumed(kept), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(resumed(*others[0]), (std::vector<bool>{false, false}));
  EXPECT_EQ(resumed(*others[1]), (std::vector<bool>{false}));
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // Saves the variable's value, if it is set, at construction.
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  // Puts the saved value back, or unsets a variable that was not set before.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClientTls, TrustComesFromSslCertFileOrDirAsSetWhenTheRequestIsMade) {
  const auto& pki = fakes::test_pki();
  ScopedEnv file_env("SSL_CERT_FILE"), dir_env("SSL_CERT_DIR");
  FakeCloud peer;
  peer.set_answer("GET", "/", {.body = "trusted"});
  auto get = [&] { return send(HttpClient{}, {.url = peer.base_url() + "/"}); };

  // Works at first with the test trust setup. /dev/null as SSL_CERT_FILE holds no certificate, so
  // the next request cannot verify the server.
  ASSERT_TRUE(get().ok());
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  EXPECT_FALSE(get().ok());

  // A hashed certificate directory, as c_rehash lays it out.
  const auto dir = pki.dir / "hashed";
  std::filesystem::create_directories(dir);
  {
    FILE* f = std::fopen(pki.ca_cert.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // PEM_read_X509 allocates the certificate, which is freed once its hash is taken.
    X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(ca, nullptr);
    char name[16];
    // The file name is eight hex digits of the subject hash followed by ".0"; the 12 characters
    // and the NUL fit in 16 bytes.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    std::filesystem::copy_file(pki.ca_cert, dir / name, std::filesystem::copy_options::overwrite_existing);
  }
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  // SSL_CERT_FILE still points at /dev/null, so this success comes from the directory alone.
  auto by_dir = get();
  ASSERT_TRUE(by_dir.ok()) << by_dir.error().message;
  EXPECT_EQ(by_dir->body, "trusted");
}

TEST_F(HttpClientTest, FollowsRedirectsUnlessAsked) {
  // A 307 repeats the request with its method, body and headers; the relative Location is resolved
  // against the same origin, query included.
  cloud.set_answer("POST", "/old", {.status = 307, .headers = {{"Location", "/new?k=v"}}});
  cloud.set_answer("POST", "/new", {.body = "moved here"});
  HttpRequest request{.method = "POST",
                      .url = cloud.base_url() + "/old",
                      .headers = {{"Content-Type", "application/json"}, {"Agent-Secret", "s"}},
                      .body = "{}"};
  auto followed = send(client, request);
  ASSERT_TRUE(followed.ok()) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "moved here");
  auto to_new = cloud.requests_to("POST", "/new");
  ASSERT_EQ(to_new.size(), 1u);
  EXPECT_EQ(to_new[0].target, "/new?k=v");
  EXPECT_EQ(to_new[0].body, "{}");
  EXPECT_EQ(to_new[0].header("Agent-Secret"), "s");

  // Without following, the 307 itself is the answer and only one request is made.
  request.follow_redirects = false;
  cloud.clear_requests();
  auto not_followed = send(client, request);
  ASSERT_TRUE(not_followed.ok());
  EXPECT_EQ(not_followed->status, 307);
  EXPECT_EQ(not_followed->header("location"), "/new?k=v");
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(HttpClientTest, RedirectToAnotherOriginDropsCredentialHeaders) {
  FakeCloud other;
  other.set_answer("GET", "/there", {.body = "other"});
  // The first hop stays on the same origin and keeps the credentials. The second goes to another
  // port under another host name, a different origin.
  cloud.set_answer("GET", "/here", {.status = 302, .headers = {{"Location", "/same"}}});
  cloud.set_answer(
      "GET", "/same",
      {.status = 301, .headers = {{"Location", "https://localhost:" + std::to_string(other.port()) + "/there"}}});
  const HttpHeaders sent{{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"Accept", "*/*"}};
  auto response = send(client, {.url = cloud.base_url() + "/here", .headers = sent, .timeout = 10s});
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->body, "other");

  auto same = cloud.requests_to("GET", "/same");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].header("Authorization"), "Bearer t");
  auto there = other.requests();
  ASSERT_EQ(there.size(), 1u);
  // On the other origin, Authorization and Cookie are dropped and Accept is kept; a GET without a
  // body gets no Content-Length.
  const HttpHeaders expected{{"Host", "localhost:" + std::to_string(other.port())}, {"Accept", "*/*"}};
  EXPECT_EQ(there[0].headers, expected);
}

TEST_F(HttpClientTest, SeeOtherContinuesAsGetWithoutBody) {
  // A 303 turns the POST into a GET; here Location is an absolute URL.
  cloud.set_answer("POST", "/form", {.status = 303, .headers = {{"Location", cloud.base_url() + "/result"}}});
  cloud.set_answer("GET", "/result", {.body = "result"});
  auto response = send(client, {.method = "POST",
                                .url = cloud.base_url() + "/form",
                                .headers = {{"Content-Type", "application/json"}, {"Accept", "*/*"}},
                                .body = "{}"});
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->body, "result");
  auto get = cloud.requests_to("GET", "/result");
  ASSERT_EQ(get.size(), 1u);
  // The GET carries no body and no Content-Type, but other headers such as Accept remain.
  EXPECT_EQ(get[0].body, "");
  EXPECT_EQ(get[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(get[0].header("Accept"), "*/*");
}

TEST_F(HttpClientTest, RedirectLoopsAndDowngradesFail) {
  cloud.set_answer("GET", "/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
  auto looped = send(client, {.url = cloud.base_url() + "/loop"});
  ASSERT_FALSE(looped.ok());
  // After the tenth redirect, the client gives up instead of following again.
  EXPECT_EQ(cloud.requests().size(), 11u);  // the first request and ten redirects

  RawServer plain("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // A redirect from the TLS fake to a plain http URL is refused.
  cloud.set_answer("GET", "/down", {.status = 301, .headers = {{"Location", plain.url("/")}}});
  // The plain server's destructor joins a thread that waits to accept one connection, so a direct
  // request to it follows below.
  auto downgraded = send(client, {.url = cloud.base_url() + "/down"});
  EXPECT_FALSE(downgraded.ok());
  // Let the plain server's accept finish.
  (void)send(client, {.url = plain.url("/")});
}

TEST(HttpClientWire, RejectsUnusableUrls) {
  // Refused: empty text, no scheme, an unsupported scheme, an empty host, and port 0.
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/", "https:///path", "http://127.0.0.1:0/"}) {
    auto response = send(HttpClient{}, {.url = url});
    EXPECT_FALSE(response.ok()) << url;
  }
}

TEST_F(HttpClientTest, RefusesHeaderTextThatWouldBreakTheRequestApart) {
  struct Case {
    std::string method;
    HttpHeader header;
  };
  // CR, LF or NUL in a value, a space or colon in a name, an empty name, and a method that is
  // empty or holds CRLF could each change or split the request head.
  const std::vector<Case> cases = {
      {"GET", {"Agent-Id", "a\r\nAgent-Secret: x"}},
      {"GET", {"Agent-Id", "a\nb"}},
      {"GET", {"Agent-Id", std::string("a\0b", 3)}},
      {"GET", {"Agent Id", "a"}},
      {"GET", {"Agent-Id:", "a"}},
      {"GET", {"", "a"}},
      {"GET /x HTTP/1.1\r\n", {"A", "b"}},
      {"", {"A", "b"}},
  };
  for (const auto& c : cases) {
    auto response = send(client, {.method = c.method, .url = cloud.base_url() + "/x", .headers = {c.header}});
    EXPECT_FALSE(response.ok()) << c.method << " " << c.header.name << ": " << c.header.value;
  }
  // The fake recorded nothing, so each bad request was refused before anything was sent.
  EXPECT_TRUE(cloud.requests().empty());
  // Ordinary values with spaces, tabs, quotes and non-ASCII bytes go out unchanged.
  const HttpHeader fine{"X-Value", "a b\t\"c\" \xc3\xa9"};
  ASSERT_TRUE(send(client, {.url = cloud.base_url() + "/x", .headers = {fine}}).ok());
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].header("X-Value"), fine.value);
}

}  // namespace
}  // namespace velmora::platform
