#include "parts/strelon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/encoding.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::parts::strelon {
namespace {

namespace asio = boost::asio;
using platform::encoding::base64_decode;
using platform::encoding::base64_encode;

template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> result;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
  ctx.run();
  return std::move(*result);
}

std::string frame(const std::string& message_json, const std::string& id = "m-1") {
  return nlohmann::json{{"payload", base64_encode(message_json)}, {"messageId", id}}.dump();
}

const std::string kRequest =
    R"({"type":"request","request_id":"r1","guid":"g","forward_url":"http://x","method":"get","path":"/a",)"
    R"("headers":{"A":"1"},"body":null})";

TEST(TunnelMessages, ReadingFollowsTheStrictRules) {
  auto ok = unwrap_from_pulsar(frame(kRequest, "id-9"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->message_id, "id-9");
  const auto& req = std::get<TunnelRequest>(ok->message);
  EXPECT_EQ(req.forward_url, "http://x");
  EXPECT_EQ(req.headers.at("A"), "1");
  EXPECT_FALSE(req.body);

  const std::string accepted[] = {
      R"({"type":"response","request_id":"r","status":200,"headers":{}})",
      R"({"type":"response","request_id":"r","status":65535,"headers":{},"header_pairs":null,"body":null,"extra":1})",
      R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"m","path":"p","headers":{"h":"1","h":"2"}})",
  };
  for (const auto& text : accepted) EXPECT_TRUE(unwrap_from_pulsar(frame(text))) << text;

  const std::string rejected[] = {
      R"({"type":"Request","request_id":"r","guid":"g","forward_url":"u","method":"m","path":"p","headers":{}})",
      R"({"type":"request","request_id":"r","forward_url":"u","method":"m","path":"p","headers":{}})",
      R"({"type":"response","request_id":"r","status":65536,"headers":{}})",
      R"({"type":"response","request_id":"r","status":"200","headers":{}})",
      R"({"type":"response","request_id":"r","request_id":"s","status":200,"headers":{}})",
      R"({"type":"response","request_id":"r","status":200,"headers":{"a":1}})",
      R"(["response","r",200,{}])",
      R"({"request_id":"r"})",
      "not json",
  };
  for (const auto& text : rejected) EXPECT_FALSE(unwrap_from_pulsar(frame(text))) << text;

  EXPECT_FALSE(unwrap_from_pulsar(R"({"payload":"e30","messageId":"m"})"));  // padding missing
  EXPECT_FALSE(unwrap_from_pulsar(R"({"payload":"e30="})"));                 // no messageId
}

TEST(TunnelMessages, WrappingWritesTheFixedShape) {
  TunnelResponse r{.request_id = "r1", .status = 502};
  const std::string text = wrap_for_pulsar(r, "r1");
  const auto outer = nlohmann::json::parse(text);
  EXPECT_EQ(text.substr(0, 12), R"({"payload":")");
  EXPECT_EQ(outer["context"], "r1");
  EXPECT_EQ(*base64_decode(outer["payload"].get<std::string>()),
            R"({"type":"response","request_id":"r1","status":502,"headers":{},"body":null})");
  // A context that would break the frame is escaped.
  EXPECT_EQ(nlohmann::json::parse(wrap_for_pulsar(r, R"(a"b)"))["context"], R"(a"b)");

  r.header_pairs.emplace();
  r.body = "eA==";
  EXPECT_EQ(to_json(r), R"({"type":"response","request_id":"r1","status":502,"headers":{},"header_pairs":[],"body":"eA=="})");
}

// A local web service (Python) that the requests are forwarded to.
class Forwarding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string script = std::string(std::getenv("TAVRILO_SOURCE_DIR")) + "/tests/strelon/local_service.py";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::execlp("python3", "python3", "-u", script.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[32] = {};
    ASSERT_GT(::read(fds[0], buf, sizeof buf - 1), 0);
    ::close(fds[0]);
    base_ = "http://127.0.0.1:" + std::string(buf, std::strcspn(buf, "\n"));
  }
  static void TearDownTestSuite() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  TunnelResponse forward(TunnelRequest r) {
    if (r.request_id.empty()) r.request_id = "req-1";
    return run(handle_forwarded_request(client_, std::move(r)));
  }
  nlohmann::json echoed(const TunnelResponse& r) {
    EXPECT_EQ(r.status, 200);
    return nlohmann::json::parse(*base64_decode(r.body.value_or("")));
  }

  static inline pid_t pid_ = -1;
  static inline std::string base_;
  std::shared_ptr<const platform::HttpClient> client_ = std::make_shared<const platform::HttpClient>();
};

TEST_F(Forwarding, UrlJoiningMethodAndHeaders) {
  auto e = echoed(forward({.forward_url = base_ + "//", .method = "patch", .path = "/echo/x?q=1",
                           .headers = {{"X-Keep", "1"}, {"Host", "evil"}, {"CONNECTION", "close"},
                                       {"Keep-Alive", "5"}, {"transfer-encoding", "chunked"}, {"X-Host-Name", "h"}}}));
  EXPECT_EQ(e["method"], "PATCH");
  EXPECT_EQ(e["path"], "/echo/x?q=1");
  std::set<std::string> names;
  for (const auto& h : e["headers"]) names.insert(h[0].get<std::string>());
  EXPECT_TRUE(names.count("X-Keep"));
  EXPECT_TRUE(names.count("X-Host-Name"));
  EXPECT_FALSE(names.count("Keep-Alive"));
  EXPECT_FALSE(names.count("transfer-encoding"));
  for (const auto& h : e["headers"]) {
    if (h[0] == "Host") {
      EXPECT_NE(h[1], "evil");
    }
  }

  // No separator is added when the path lacks its slash.
  auto direct = forward({.forward_url = base_ + "/ec", .method = "GET", .path = "ho"});
  EXPECT_EQ(echoed(direct)["path"], "/echo");
}

// Browsers send bytes in paths and queries that RFC 3986 leaves out (brackets, braces, bars,
// spaces, raw UTF-8); the relay percent-encodes them as browsers do with the rest, keeps
// existing escapes, and the service receives the request.
TEST_F(Forwarding, BrowserStyleTargetsReachTheService) {
  const std::pair<std::string, std::string> cases[] = {
      {"/echo/api?filter[status]=on", "/echo/api?filter%5Bstatus%5D=on"},
      {"/echo/a?x={1}|2", "/echo/a?x=%7B1%7D%7C2"},
      {"/echo/a b?q=c d", "/echo/a%20b?q=c%20d"},
      {"/echo/caf\xc3\xa9?n=\xc3\xa9", "/echo/caf%C3%A9?n=%C3%A9"},
      {"/echo/x%20y?z=%2F&w=%7e", "/echo/x%20y?z=%2F&w=%7e"},
      {"/echo/100%?p=%zz", "/echo/100%25?p=%25zz"},
      {"/echo/a\"<>^`\\?q=\"<>^`\\", "/echo/a%22%3C%3E%5E%60%5C?q=%22%3C%3E%5E%60%5C"},
      {"/echo/a?x=1#2", "/echo/a?x=1%232"},
      {"/echo/p:@!$&'()*+,;=-._~?q=/?:@!$'()*+,;=", "/echo/p:@!$&'()*+,;=-._~?q=/?:@!$'()*+,;="},
  };
  for (const auto& [path, sent] : cases) {
    const auto r = forward({.forward_url = base_, .method = "GET", .path = path});
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(echoed(r)["request_line"], "GET " + sent + " HTTP/1.1") << path;
  }
}

TEST_F(Forwarding, AnUnreadableBodyAnswers502) {
  testing::LogCapture logs;
  const auto r = forward({.request_id = "r5", .forward_url = base_, .method = "GET", .path = "/truncated"});
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_FALSE(r.header_pairs);
  EXPECT_FALSE(r.body);
  std::size_t body_lines = 0, forward_lines = 0;
  for (const auto& m : logs.messages()) {
    body_lines += m.starts_with("ERROR: Strelon tunnel: failed to read response body for r5: ") ? 1 : 0;
    forward_lines += m.starts_with("ERROR: Strelon tunnel: forward failed for r5: ") ? 1 : 0;
  }
  EXPECT_EQ(body_lines, 1u);
  EXPECT_EQ(forward_lines, 0u);
}

TEST_F(Forwarding, BadMethodsAndBodiesAnswer400) {
  testing::LogCapture logs;
  for (const char* m : {"", "GE T", "GET\r\n"}) {
    const auto r = forward({.forward_url = base_, .method = m, .path = "/echo"});
    EXPECT_EQ(r.status, 400) << m;
    EXPECT_FALSE(r.header_pairs);
    EXPECT_FALSE(r.body);
  }
  for (const auto& m : logs.messages()) EXPECT_TRUE(m.starts_with("DEBUG: Strelon tunnel: forwarding ")) << m;

  const auto bad = forward({.request_id = "r7", .forward_url = base_, .method = "POST", .path = "/echo", .body = "YWJ"});
  EXPECT_EQ(bad.status, 400);
  bool warned = false;
  for (const auto& m : logs.messages()) warned = warned || m.starts_with("WARN: Strelon tunnel: bad body encoding for r7: ");
  EXPECT_TRUE(warned);
}

TEST_F(Forwarding, BodiesAreSentAsGiven) {
  auto with = echoed(forward({.forward_url = base_, .method = "PUT", .path = "/echo", .body = base64_encode("hi\x01")}));
  EXPECT_EQ(with["body"], "hi\x01");
  auto empty = echoed(forward({.forward_url = base_, .method = "GET", .path = "/echo", .body = ""}));
  EXPECT_EQ(empty["body"], "");
  EXPECT_EQ(empty["has_length"], true);
  auto none = echoed(forward({.forward_url = base_, .method = "GET", .path = "/echo"}));
  EXPECT_EQ(none["has_length"], false);
}

TEST_F(Forwarding, ResponseHeadersStatusAndBody) {
  const auto cookies = forward({.forward_url = base_, .method = "GET", .path = "/cookies"});
  EXPECT_EQ(cookies.headers.at("set-cookie"), "b=2");
  EXPECT_FALSE(cookies.headers.count("x-latin"));
  ASSERT_TRUE(cookies.header_pairs);
  std::vector<std::pair<std::string, std::string>> cookie_pairs;
  for (const auto& p : *cookies.header_pairs) {
    EXPECT_NE(p.first, "x-latin");
    if (p.first == "set-cookie") cookie_pairs.push_back(p);
  }
  EXPECT_EQ(cookie_pairs, (std::vector<std::pair<std::string, std::string>>{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}}));
  EXPECT_EQ(cookies.body, base64_encode("ok"));

  const auto moved = forward({.forward_url = base_, .method = "GET", .path = "/moved"});
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers.at("location"), "/elsewhere");

  const auto empty = forward({.forward_url = base_, .method = "GET", .path = "/empty"});
  EXPECT_EQ(empty.status, 204);
  EXPECT_FALSE(empty.body);
  EXPECT_NE(to_json(empty).find(R"("header_pairs":[)"), std::string::npos);
}

TEST_F(Forwarding, AnUnreachableServiceAnswers502) {
  testing::LogCapture logs;
  const auto r = forward({.request_id = "r9", .forward_url = "http://127.0.0.1:1", .method = "GET", .path = "/"});
  EXPECT_EQ(r.status, 502);
  EXPECT_FALSE(r.header_pairs);
  bool logged = false;
  for (const auto& m : logs.messages()) logged = logged || m.starts_with("ERROR: Strelon tunnel: forward failed for r9: ");
  EXPECT_TRUE(logged);
}

// The size limit is on the wrapped text: find the body size whose wrapped answer is exactly
// at the limit, then one byte more.
TEST_F(Forwarding, TheSizeLimitReplacesOversizedAnswersWith502) {
  auto wrapped_size = [&](std::size_t n) {
    TunnelResponse r{.request_id = "big", .status = 200};
    r.headers = {{"content-length", std::to_string(n)}};
    r.header_pairs = {{{"content-length", std::to_string(n)}}};
    r.body = base64_encode(std::string(n, 'x'));
    return wrap_for_pulsar(r, "big").size();
  };
  // The body is Base64 inside Base64 (16 characters per 9 bytes, in steps): search the largest
  // body that fits, between bounds a little either side of that estimate.
  const std::size_t estimate = RESPONSE_SIZE_LIMIT / 16 * 9;
  std::size_t n = estimate - 4096, too_large = estimate + 4096;
  ASSERT_LE(wrapped_size(n), RESPONSE_SIZE_LIMIT);
  ASSERT_GT(wrapped_size(too_large), RESPONSE_SIZE_LIMIT);
  while (too_large - n > 1) {
    const std::size_t mid = n + (too_large - n) / 2;
    (wrapped_size(mid) <= RESPONSE_SIZE_LIMIT ? n : too_large) = mid;
  }
  ASSERT_GT(wrapped_size(n + 3), RESPONSE_SIZE_LIMIT);

  for (const auto& [size, expect_status] : {std::pair{n, 200}, std::pair{n + 3, 502}}) {
    auto channel = platform::make_channel<std::string>(4);
    testing::LogCapture logs;
    // Named, not built inside the co_await: g++ 12 destroys such temporaries twice.
    TunnelRequest request{.request_id = "big", .forward_url = base_, .method = "GET", .path = "/size/" + std::to_string(size)};
    OutboundSender sender(channel);
    run([&]() -> asio::awaitable<int> {
      co_await request_task(client_, std::move(request), sender);
      co_return 0;
    }());
    auto text = channel->try_receive();
    ASSERT_TRUE(text);
    const auto inner = nlohmann::json::parse(*base64_decode(nlohmann::json::parse(*text)["payload"].get<std::string>()));
    EXPECT_EQ(inner["status"], expect_status) << size;
    if (expect_status == 502) {
      EXPECT_TRUE(logs.contains("ERROR: Strelon tunnel: response too large (" + std::to_string(wrapped_size(size)) +
                                " bytes, limit 31457280) for big, sending 502"));
    } else {
      EXPECT_EQ(text->size(), wrapped_size(size));
      EXPECT_TRUE(logs.contains("INFO: Strelon tunnel: response sent for big (" + std::to_string(text->size()) + " bytes)"));
    }
  }
}

TEST(OutboundQueue, ClosesWhenTheLastSenderIsGoneAndFailsAfterTheWriterEnds) {
  auto channel = platform::make_channel<std::string>(2);
  {
    OutboundSender a(channel);
    OutboundSender b = a;
    EXPECT_TRUE(run(a.send("one")));
    a = OutboundSender(platform::make_channel<std::string>(1));
    EXPECT_FALSE(channel->is_closed());
  }
  EXPECT_TRUE(channel->is_closed());
  EXPECT_EQ(channel->try_receive(), "one");

  auto live = platform::make_channel<std::string>(2);
  OutboundSender sender(live);
  live->close();  // the writer has ended
  testing::LogCapture logs;
  auto client = std::make_shared<const platform::HttpClient>();
  TunnelRequest request{.request_id = "lost", .forward_url = "http://127.0.0.1:1", .method = "GET", .path = "/"};
  run([&]() -> asio::awaitable<int> {
    co_await request_task(client, std::move(request), sender);
    co_return 0;
  }());
  bool logged = false;
  for (const auto& m : logs.messages()) logged = logged || m.starts_with("ERROR: Strelon tunnel: failed to send response for lost: ");
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace velmora::parts::strelon
