#include "parts/strelon.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/encoding.hpp"
#include "platform/timing.hpp"
#include "tests/strelon/local_service.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::parts::strelon {
namespace {

namespace asio = boost::asio;
using platform::encoding::base64_decode;
using platform::encoding::base64_encode;

// Starts `task` on `ctx`; its result goes to `result`.
template <typename T>
void start(asio::io_context& ctx, asio::awaitable<T> task, std::optional<T>& result) {
  asio::co_spawn(
      ctx,
      [&result, task = std::move(task)]() mutable -> asio::awaitable<void> {
        result.emplace(co_await std::move(task));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
}

template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> result;
  start(ctx, std::move(task), result);
  ctx.run();
  return std::move(*result);
}

// A bound of a test's wait, stretched where the tests run slower than native (under an emulator,
// where the scaled durations it waits for are stretched too).
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit * platform::timing::test_slowdown());
}

// Runs `task` for at most `limit` (stretched as above); nothing when it has not finished by then.
template <typename T>
std::optional<T> run_for(asio::awaitable<T> task, std::chrono::milliseconds limit) {
  asio::io_context ctx;
  std::optional<T> result;
  start(ctx, std::move(task), result);
  const auto deadline = deadline_after(limit);
  while (!result && std::chrono::steady_clock::now() < deadline) ctx.run_for(std::chrono::milliseconds(5));
  return result;
}

// The relay's durations scaled by 1/100 for one test: the 60 s of silence a service is allowed
// take 600 ms, the 120 s of a whole answer 1.2 s, the 30 s wait for a share 300 ms.
struct ScaledDurations {
  ScaledDurations() { platform::timing::set_scale_for_tests(0.01); }
  ~ScaledDurations() { platform::timing::set_scale_for_tests(1.0); }
};

bool logged_starting(const testing::LogCapture& logs, const std::string& start) {
  for (const auto& m : logs.messages()) {
    if (m.starts_with(start)) return true;
  }
  return false;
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
  EXPECT_EQ(to_json(r),
            R"({"type":"response","request_id":"r1","status":502,"headers":{},"header_pairs":[],"body":"eA=="})");
}

// The largest body that can be relayed fills the producer text limit exactly with the smallest
// envelope an answer has (empty request id, no headers): one byte more does not fit. It is
// about 16.9 MiB, the body being Base64 inside Base64.
TEST(TunnelMessages, TheLargestRelayedBodyFillsTheLimitExactly) {
  auto wrapped_size = [](std::size_t n) {
    TunnelResponse r{.status = 200};
    r.header_pairs.emplace();
    r.body = base64_encode(std::string(n, 'x'));
    return wrap_for_pulsar(std::move(r), "").size();
  };
  const std::size_t largest = largest_relayed_body();
  EXPECT_LE(wrapped_size(largest), RESPONSE_SIZE_LIMIT);
  EXPECT_GT(wrapped_size(largest + 1), RESPONSE_SIZE_LIMIT);
  EXPECT_NEAR(static_cast<double>(largest) / (1 << 20), 16.9, 0.05);
}

// A budget under test and named holders. Each request runs in a task of its own; what it gets
// is added to what its holder has, which the budget is told while the request waits.
struct BudgetRig {
  explicit BudgetRig(std::size_t capacity) : budget(std::make_shared<RelayBudget>(capacity)) {}
  void ask(const std::string& name, std::size_t bytes, std::chrono::nanoseconds limit = std::chrono::hours(1)) {
    asio::co_spawn(ctx, take(name, bytes, limit), asio::detached);
  }
  asio::awaitable<void> take(std::string name, std::size_t bytes, std::chrono::nanoseconds limit) {
    const std::size_t holding = held.count(name) ? held.at(name).bytes() : 0;
    auto lease = co_await budget->reserve(bytes, limit, holding);
    order.push_back(lease ? name : "no room for " + name);
    if (lease) held[name].merge(std::move(*lease));
  }

  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::shared_ptr<RelayBudget> budget;
  std::map<std::string, RelayBudget::Lease> held;
  std::vector<std::string> order;  // names as served, or "no room for <name>"
};

// Shares are granted in the order asked: one that does not fit yet holds up the smaller ones
// behind it, and a share larger than the whole budget is cut to the whole budget. A wait that
// passes its limit gets nothing and leaves its place to the next. A share taken without waiting
// is had only when it fits and nobody waits before it.
TEST(RelayBudget, SharesAreGrantedInOrderAndComeBackWithTheirLease) {
  BudgetRig rig(10);
  auto& [ctx, work, budget, held, order] = rig;
  for (const auto& [name, bytes] : {std::pair<std::string, std::size_t>{"a", 6}, {"b", 6}, {"c", 1}, {"d", 20}}) {
    rig.ask(name, bytes);
  }
  ctx.poll();
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  EXPECT_EQ(budget->waiting(), 3u);
  EXPECT_FALSE(budget->try_reserve(1)) << "taken past the requests waiting";

  held.erase("a");
  ctx.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(budget->in_use(), 7u);

  held.erase("b");
  held.erase("c");
  ctx.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(held.at("d").bytes(), 10u);

  // "e" gives up before "d" goes; "f", behind it, is served then.
  order.clear();
  rig.ask("e", 8, std::chrono::milliseconds(20));
  rig.ask("f", 2);
  ctx.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(order, std::vector<std::string>{"no room for e"});
  held.erase("d");
  ctx.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"no room for e", "f"}));
  auto now = budget->try_reserve(8);
  ASSERT_TRUE(now);
  EXPECT_FALSE(budget->try_reserve(1));
  held.at("f").merge(std::move(*now));
  EXPECT_EQ(held.at("f").bytes(), 10u);
  held.clear();
  EXPECT_EQ(budget->in_use(), 0u);
}

// Answers that take room as their bodies come in may each hold part of the budget while they
// wait for more. When everything in use is held so, nothing would ever come back: the newest
// of them is refused at once (its owner gives its share back), not after the time limit, and
// the others go on.
TEST(RelayBudget, WaitersThatHoldEverythingInUseNeverWaitForEachOther) {
  BudgetRig rig(10);
  auto& [ctx, work, budget, held, order] = rig;
  held["a"] = *budget->try_reserve(4);
  held["b"] = *budget->try_reserve(4);
  held["c"] = *budget->try_reserve(2);
  rig.ask("a", 3);
  rig.ask("b", 3);
  ctx.poll();
  // "c" holds its share without waiting: it will give it back, so both wait.
  EXPECT_TRUE(order.empty());
  held.erase("c");
  ctx.poll();
  // 8 of 10 in use, all of it held by the two waiters, and "a" (first in line) needs 3.
  EXPECT_EQ(order, std::vector<std::string>{"no room for b"});
  held.erase("b");
  ctx.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"no room for b", "a"}));
  EXPECT_EQ(held.at("a").bytes(), 7u);
}

// Requests under way are bounded per origin and in all; a refusal says which bound it met, and a
// slot given up makes room again.
TEST(RequestSlots, BoundPerOriginAndInAll) {
  RequestSlots slots(2, 3);
  std::vector<RequestSlots::Slot> held;
  auto take = [&](const std::string& origin) -> std::optional<RequestSlots::Refusal> {
    auto taken = slots.take(origin);
    if (auto* refusal = std::get_if<RequestSlots::Refusal>(&taken)) return *refusal;
    held.push_back(std::get<RequestSlots::Slot>(std::move(taken)));
    return std::nullopt;
  };
  EXPECT_FALSE(take("http://a:80"));
  EXPECT_FALSE(take("http://a:80"));
  auto per_origin = take("http://a:80");
  ASSERT_TRUE(per_origin);
  EXPECT_TRUE(per_origin->per_origin);
  EXPECT_EQ(per_origin->in_flight, 2u);
  EXPECT_FALSE(take("http://b:80"));
  auto total = take("http://c:80");
  ASSERT_TRUE(total);
  EXPECT_FALSE(total->per_origin);
  EXPECT_EQ(total->in_flight, 3u);
  EXPECT_EQ(total->limit, 3u);
  held.erase(held.begin());  // one of a's
  EXPECT_EQ(slots.in_flight(), 2u);
  EXPECT_FALSE(take("http://c:80"));
  EXPECT_TRUE(take("http://a:80")) << "the total is reached again";
}

// Two local web services (Python): the one the requests are forwarded to, and another one on
// the same host that no request may reach unless its own address is the forward_url.
class Forwarding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new LocalService();
    other_service_ = new LocalService();
    base_ = service_->base();
    other_ = other_service_->base();
    other_port_ = other_.substr(other_.rfind(':') + 1);
  }
  static void TearDownTestSuite() {
    delete service_;
    delete other_service_;
  }
  void SetUp() override { ASSERT_FALSE(base_.empty() || other_.empty()) << "the local services did not start"; }

  TunnelResponse forward(TunnelRequest r) {
    if (r.request_id.empty()) r.request_id = "req-1";
    return run(handle_forwarded_request(client_, std::move(r)));
  }
  nlohmann::json echoed(const TunnelResponse& r) {
    EXPECT_EQ(r.status, 200);
    return nlohmann::json::parse(*base64_decode(r.body.value_or("")));
  }
  // A GET straight to a service, around the relay.
  std::string fetch(const std::string& url) {
    platform::HttpRequest request;
    request.url = url;
    auto answer = run(client_->send(std::move(request)));
    EXPECT_TRUE(answer) << url;
    return answer ? answer->body : "";
  }
  // The connections of the service's /hang and /stream answers under `key`: open, peak, total.
  nlohmann::json held(const std::string& service, const std::string& key) {
    return nlohmann::json::parse(fetch(service + "/held/" + key));
  }
  static bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = deadline_after(std::chrono::seconds(10));
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The request lines a service has received so far.
  std::vector<std::string> requests_seen(const std::string& service) {
    return nlohmann::json::parse(fetch(service + "/requests")).get<std::vector<std::string>>();
  }

  static inline LocalService* service_ = nullptr;
  static inline LocalService* other_service_ = nullptr;
  static inline std::string other_port_, base_, other_;
  std::shared_ptr<const platform::HttpClient> client_ = std::make_shared<const platform::HttpClient>();
  std::shared_ptr<RelayBounds> bounds_ =
      std::make_shared<RelayBounds>(64u << 20, REQUESTS_PER_ORIGIN, REQUESTS_IN_FLIGHT);
};

TEST_F(Forwarding, UrlJoiningMethodAndHeaders) {
  auto e = echoed(forward({.forward_url = base_ + "//",
                           .method = "patch",
                           .path = "/echo/x?q=1",
                           .headers = {{"X-Keep", "1"},
                                       {"Host", "evil"},
                                       {"CONNECTION", "close"},
                                       {"Keep-Alive", "5"},
                                       {"transfer-encoding", "chunked"},
                                       {"X-Host-Name", "h"}}}));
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

// The target is forward_url followed by the path as it stands, so a path can only extend
// forward_url's path or query: whatever would change the scheme, host or port (userinfo that
// moves the host, a "#" that the escaping turns into "%23" inside the authority, a port or host
// continued, other spellings) is refused with 400 before anything is sent.
TEST_F(Forwarding, TargetsStayOnTheOriginOfForwardUrl) {
  struct Case {
    std::string forward_url, path;
    std::string reached;  // the request the service receives; empty: refused with 400
  };
  const std::string p = other_port_;
  const Case cases[] = {
      {base_, "/echo/a", "GET /echo/a"},
      {base_ + "/ec", "ho", "GET /echo"},
      {base_ + "/echo", "?to=@127.0.0.1:" + p, "GET /echo?to=@127.0.0.1:" + p},
      {base_ + "/echo", "/@127.0.0.1:" + p + "/secret", "GET /echo/@127.0.0.1:" + p + "/secret"},
      {base_ + "/echo", "#@127.0.0.1:" + p + "/secret", "GET /echo%23@127.0.0.1:" + p + "/secret"},
      // An escaped "@" right after the port is no delimiter: it starts the path.
      {base_, "%40127.0.0.1:" + p + "/secret", "GET /%40127.0.0.1:" + p + "/secret"},
      {base_, "@127.0.0.1:" + p + "/secret", ""},
      {base_, "#@127.0.0.1:" + p + "/secret", ""},
      {base_, "%23@127.0.0.1:" + p + "/secret", ""},
      {base_, "@localhost:" + p + "/secret", ""},
      {base_, ":" + p + "@127.0.0.1:" + p + "/secret", ""},
      {base_, "\\@127.0.0.1:" + p + "/secret", ""},
      {base_, "@[::1]:" + p + "/secret", ""},
      {base_, "@[::ffff:127.0.0.1]:" + p + "/secret", ""},
      {"http://127.0.0.1", ":" + p + "/secret", ""},
      {"http://127.0.0.1:" + p.substr(0, 2), p.substr(2) + "/secret", ""},
      {"http://127.0.0", ".1:" + p + "/secret", ""},
      {"http://127.0.0.1/", "@127.0.0.1:" + p + "/secret", ""},
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    const auto r = forward({.request_id = "r-origin", .forward_url = c.forward_url, .method = "GET", .path = c.path});
    if (c.reached.empty()) {
      EXPECT_EQ(r.status, 400) << c.forward_url << " + " << c.path;
      EXPECT_FALSE(r.header_pairs);
      EXPECT_FALSE(r.body);
    } else {
      EXPECT_NE(r.status, 400) << c.forward_url << " + " << c.path;
      EXPECT_EQ(requests_seen(base_).back(), c.reached) << c.forward_url << " + " << c.path;
    }
  }
  EXPECT_EQ(requests_seen(other_), std::vector<std::string>{});
  bool warned = false;
  for (const auto& m : logs.messages()) {
    warned = warned || m.starts_with("WARN: Strelon tunnel: target outside the origin of forward_url for r-origin");
  }
  EXPECT_TRUE(warned);
}

// The relayed request's framing is the relay's own: a relayed Content-Length or
// Transfer-Encoding, in any spelling, and every hop-by-hop header (with those that Connection
// names) are dropped, and Content-Length is that of the body sent. So a body holding a second
// request stays the body of the first.
TEST_F(Forwarding, FramingAndHopByHopHeadersComeFromTheRelay) {
  const std::string smuggled = "DELETE /echo/admin/everything HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  const std::map<std::string, std::string> cases[] = {
      {{"Content-Length", "0"}},
      {{"content-length", "0"}, {"Content-Length", "5"}, {"CONTENT-LENGTH", "1"}},
      {{"Transfer-Encoding", "chunked"}, {"transfer-encoding", "identity"}, {"Content-Length", "0"}},
      {{"Connection", "close, X-Drop"},
       {"connection", "x-also-dropped"},
       {"X-Drop", "1"},
       {"X-Also-Dropped", "2"},
       {"Keep-Alive", "5"},
       {"Proxy-Connection", "keep-alive"},
       {"TE", "trailers"},
       {"Trailer", "X-T"},
       {"upgrade", "websocket"},
       {"X-Keep", "kept"}},
  };
  const std::set<std::string> dropped = {"transfer-encoding", "connection", "keep-alive", "proxy-connection", "te",
                                         "trailer",           "upgrade",    "x-drop",     "x-also-dropped"};
  for (const auto& headers : cases) {
    const std::string label = nlohmann::json(headers).dump();
    auto e = echoed(forward({.forward_url = base_,
                             .method = "POST",
                             .path = "/echo/smuggle",
                             .headers = headers,
                             .body = base64_encode(smuggled)}));
    EXPECT_EQ(e["body"], smuggled) << label;
    std::vector<std::string> lengths;
    for (const auto& h : e["headers"]) {
      std::string name = h[0].get<std::string>();
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "content-length") lengths.push_back(h[1].get<std::string>());
      EXPECT_FALSE(dropped.count(name)) << name << " in " << label;
    }
    EXPECT_EQ(lengths, std::vector<std::string>{std::to_string(smuggled.size())}) << label;
  }
  for (const auto& line : requests_seen(base_)) EXPECT_FALSE(line.starts_with("DELETE")) << line;
}

// An answer whose body cannot fit the producer message is not read to its end, whatever its
// framing: the relay answers 502 and hangs up, and the service sees its connection closed
// before it has written the whole body.
TEST_F(Forwarding, AnOversizedAnswerIsCutShortWith502) {
  const std::size_t size = 48u << 20;
  for (const std::string framing : {"length", "chunked", "close"}) {
    const std::string key = "cut-" + framing;
    testing::LogCapture logs;
    const auto r = forward({.request_id = "r-big",
                            .forward_url = base_,
                            .method = "GET",
                            .path = "/flood/" + framing + "/" + std::to_string(size) + "/" + key});
    EXPECT_EQ(r.status, 502) << framing;
    EXPECT_FALSE(r.body);
    const long written = std::stol(fetch(base_ + "/flooded/" + key));
    EXPECT_GE(written, 0) << framing;
    EXPECT_LT(written, static_cast<long>(size)) << framing;
    // The head has arrived in every case: it is the body that is refused.
    bool logged = false;
    for (const auto& m : logs.messages()) {
      logged = logged || m.starts_with("ERROR: Strelon tunnel: failed to read response body for r-big: ");
    }
    EXPECT_TRUE(logged) << framing;
  }
}

// The relay's answers share one budget. An answer whose length is announced takes that share
// when its head has arrived; one without a length takes its share as its body comes in, never
// the largest share up front. Either keeps its share until its message has left the queue, so
// a second answer that does not fit beside it waits, its body unread, until the first message
// is taken.
TEST_F(Forwarding, AnswersTakeTheirShareOfTheBudget) {
  struct Case {
    std::size_t capacity;
    std::string first, second;
    std::size_t first_share, second_share;
    bool second_waits;
  };
  const Case cases[] = {
      {1'000'000, "/size/600000", "/size/500000", 600'000, 500'000, true},
      {1'000, "/flood/chunked/1000/as-read", "/size/10", 1'000, 10, true},
      {largest_relayed_body(), "/flood/chunked/1000/no-whole-share", "/size/10", 1'000, 10, false},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    auto run_until = [&](const std::function<bool()>& done) {
      const auto deadline = deadline_after(std::chrono::seconds(20));
      while (!done() && std::chrono::steady_clock::now() < deadline) ctx.run_for(std::chrono::milliseconds(5));
      return done();
    };
    auto bounds = std::make_shared<RelayBounds>(c.capacity, REQUESTS_PER_ORIGIN, REQUESTS_IN_FLIGHT);
    const RelayBudget& budget = bounds->budget;
    auto channel = platform::make_channel<OutboundMessage>(8);
    OutboundSender sender(channel);
    auto relay = [&](const std::string& path) {
      TunnelRequest request{.request_id = path, .forward_url = base_, .method = "GET", .path = path};
      asio::co_spawn(ctx, request_task(client_, bounds, std::move(request), sender), asio::detached);
    };
    relay(c.first);
    ASSERT_TRUE(run_until([&] { return channel->size() == 1; })) << c.first;
    EXPECT_EQ(budget.in_use(), c.first_share) << c.first;
    relay(c.second);
    if (!c.second_waits) {
      ASSERT_TRUE(run_until([&] { return channel->size() == 2; })) << c.second;
      EXPECT_EQ(budget.in_use(), c.first_share + c.second_share) << c.second;
      continue;
    }
    ASSERT_TRUE(run_until([&] { return budget.waiting() == 1; })) << c.second;
    EXPECT_EQ(channel->size(), 1u) << c.second;

    auto first = channel->try_receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->lease.bytes(), c.first_share);
    first.reset();
    ASSERT_TRUE(run_until([&] { return channel->size() == 1; })) << c.second;
    EXPECT_EQ(budget.in_use(), c.second_share) << c.second;
    channel->try_receive();
    EXPECT_EQ(budget.in_use(), 0u);
  }
}

// An answer head is processed in one pass, whatever its names: more than 256 fields (the
// service's Content-Length counts) answer 502 with an ERROR line, 256 are relayed whole.
TEST_F(Forwarding, AnswerHeadsOfMoreThan256FieldsAnswer502) {
  struct Case {
    std::string path;
    int status;
    std::size_t pairs;
  };
  const Case cases[] = {
      {"/headers/255/distinct", 200, 256},
      {"/headers/256/distinct", 502, 0},
      {"/headers/10800/distinct", 502, 0},
      {"/headers/10800/same", 502, 0},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    const auto r = forward({.request_id = "r-heads", .forward_url = base_, .method = "GET", .path = c.path});
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.header_pairs ? r.header_pairs->size() : 0, c.pairs) << c.path;
    if (c.status == 502) {
      EXPECT_TRUE(logged_starting(logs, "ERROR: Strelon tunnel: forward failed for r-heads: ")) << c.path;
      EXPECT_FALSE(r.body) << c.path;
    } else {
      EXPECT_EQ(r.body, base64_encode("ok")) << c.path;
      EXPECT_EQ(r.headers.size(), 256u) << c.path;
    }
  }
}

// A service that sends nothing for 60 s, and an answer still not complete after 120 s, are
// answered 504 (gateway time-out) with an ERROR line; the connection is closed.
TEST_F(Forwarding, ASilentServiceAndAnEndlessAnswerGet504) {
  ScaledDurations scaled;
  struct Case {
    std::string path, key;
    std::string logged;
  };
  const Case cases[] = {
      {"/hang/silent", "silent", "ERROR: Strelon tunnel: forward failed for r-504: "},
      {"/stream/100/endless", "endless", "ERROR: Strelon tunnel: failed to read response body for r-504: "},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    TunnelRequest request{.request_id = "r-504", .forward_url = base_, .method = "GET", .path = c.path};
    const auto r = run_for(handle_forwarded_request(client_, std::move(request)), std::chrono::seconds(10));
    ASSERT_TRUE(r) << c.path << ": no answer";
    EXPECT_EQ(r->status, 504) << c.path;
    EXPECT_FALSE(r->header_pairs) << c.path;
    EXPECT_FALSE(r->body) << c.path;
    EXPECT_TRUE(logged_starting(logs, c.logged)) << c.path;
    EXPECT_TRUE(wait_until([&] { return held(base_, c.key)["open"] == 0; })) << c.path << ": connection left open";
  }
}

// A request's body takes its share of the relay's budget while the request is under way; a
// body for which there is no room is answered 503 at once, with a WARN line, and never sent.
TEST_F(Forwarding, RequestBodiesTakeTheirShareOfTheBudget) {
  ScaledDurations scaled;
  testing::LogCapture logs;
  asio::io_context ctx;
  // Room for the held body, and for the third one besides with its answer (the echo of it).
  auto bounds = std::make_shared<RelayBounds>(2000, REQUESTS_PER_ORIGIN, REQUESTS_IN_FLIGHT);
  const RelayBudget& budget = bounds->budget;
  auto channel = platform::make_channel<OutboundMessage>(8);
  OutboundSender sender(channel);
  auto post = [&](const std::string& id, const std::string& path, std::size_t size) {
    TunnelRequest request{.request_id = id,
                          .forward_url = base_,
                          .method = "POST",
                          .path = path,
                          .body = base64_encode(std::string(size, 'b'))};
    asio::co_spawn(ctx, request_task(client_, bounds, std::move(request), sender), asio::detached);
  };
  auto run_until = [&](const std::function<bool()>& done) {
    const auto deadline = deadline_after(std::chrono::seconds(10));
    while (!done() && std::chrono::steady_clock::now() < deadline) ctx.run_for(std::chrono::milliseconds(5));
    return done();
  };
  std::map<std::string, int> statuses;
  auto answered = [&](const std::string& id) {
    while (auto m = channel->try_receive()) {
      const auto inner =
          nlohmann::json::parse(*base64_decode(nlohmann::json::parse(m->text)["payload"].get<std::string>()));
      statuses[inner["request_id"]] = inner["status"];
    }
    return statuses.count(id) > 0;
  };

  post("held", "/hang/body", 1200);
  ASSERT_TRUE(run_until([&] { return held(base_, "body")["open"] == 1; }));
  EXPECT_EQ(budget.in_use(), 1200u);
  post("no-room", "/echo/no-room", 1000);
  ASSERT_TRUE(run_until([&] { return answered("no-room"); }));
  EXPECT_EQ(statuses["no-room"], 503);
  EXPECT_TRUE(logged_starting(logs, "WARN: Strelon tunnel: no room for the body of no-room (1000 bytes)"));
  post("room", "/echo/room", 100);
  ASSERT_TRUE(run_until([&] { return answered("room"); }));
  EXPECT_EQ(statuses["room"], 200);
  for (const auto& line : requests_seen(base_)) EXPECT_NE(line, "POST /echo/no-room");

  ASSERT_TRUE(run_until([&] { return answered("held"); }));
  EXPECT_EQ(statuses["held"], 504);
  EXPECT_EQ(budget.in_use(), 0u);
}

// A wait for a share of the budget ends: an answer that finds no room within 30 s is answered
// 503, with a WARN line, and its body is not read.
TEST_F(Forwarding, AWaitForAShareEndsWith503) {
  ScaledDurations scaled;
  testing::LogCapture logs;
  auto bounds = std::make_shared<RelayBounds>(1000, REQUESTS_PER_ORIGIN, REQUESTS_IN_FLIGHT);
  auto taken = run(bounds->budget.reserve(1000, std::chrono::seconds(1)));
  ASSERT_TRUE(taken);
  auto channel = platform::make_channel<OutboundMessage>(8);
  OutboundSender sender(channel);
  for (const std::string path : {"/size/10", "/flood/chunked/100000/no-share"}) {
    TunnelRequest request{.request_id = "r-wait", .forward_url = base_, .method = "GET", .path = path};
    auto done = run_for(
        [&]() -> asio::awaitable<int> {
          co_await request_task(client_, bounds, std::move(request), sender);
          co_return 0;
        }(),
        std::chrono::seconds(10));
    ASSERT_TRUE(done) << path << ": still waiting";
    auto message = channel->try_receive();
    ASSERT_TRUE(message) << path;
    const auto inner =
        nlohmann::json::parse(*base64_decode(nlohmann::json::parse(message->text)["payload"].get<std::string>()));
    EXPECT_EQ(inner["status"], 503) << path;
    EXPECT_TRUE(logged_starting(logs, "WARN: Strelon tunnel: no room for the answer of r-wait")) << path;
  }
  EXPECT_EQ(bounds->budget.in_use(), 1000u);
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

  const auto bad =
      forward({.request_id = "r7", .forward_url = base_, .method = "POST", .path = "/echo", .body = "YWJ"});
  EXPECT_EQ(bad.status, 400);
  bool warned = false;
  for (const auto& m : logs.messages())
    warned = warned || m.starts_with("WARN: Strelon tunnel: bad body encoding for r7: ");
  EXPECT_TRUE(warned);
}

TEST_F(Forwarding, BodiesAreSentAsGiven) {
  auto with =
      echoed(forward({.forward_url = base_, .method = "PUT", .path = "/echo", .body = base64_encode("hi\x01")}));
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
  EXPECT_EQ(cookie_pairs,
            (std::vector<std::pair<std::string, std::string>>{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}}));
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
  for (const auto& m : logs.messages())
    logged = logged || m.starts_with("ERROR: Strelon tunnel: forward failed for r9: ");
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
    auto channel = platform::make_channel<OutboundMessage>(4);
    testing::LogCapture logs;
    // Named, not built inside the co_await: g++ 12 destroys such temporaries twice.
    TunnelRequest request{
        .request_id = "big", .forward_url = base_, .method = "GET", .path = "/size/" + std::to_string(size)};
    OutboundSender sender(channel);
    run([&]() -> asio::awaitable<int> {
      co_await request_task(client_, bounds_, std::move(request), sender);
      co_return 0;
    }());
    auto message = channel->try_receive();
    ASSERT_TRUE(message);
    const std::string* text = &message->text;
    const auto inner =
        nlohmann::json::parse(*base64_decode(nlohmann::json::parse(*text)["payload"].get<std::string>()));
    EXPECT_EQ(inner["status"], expect_status) << size;
    if (expect_status == 502) {
      EXPECT_TRUE(logs.contains("ERROR: Strelon tunnel: response too large (" + std::to_string(wrapped_size(size)) +
                                " bytes, limit 31457280) for big, sending 502"));
    } else {
      EXPECT_EQ(text->size(), wrapped_size(size));
      EXPECT_TRUE(
          logs.contains("INFO: Strelon tunnel: response sent for big (" + std::to_string(text->size()) + " bytes)"));
    }
  }
}

TEST(OutboundQueue, ClosesWhenTheLastSenderIsGoneAndFailsAfterTheWriterEnds) {
  auto channel = platform::make_channel<OutboundMessage>(2);
  {
    OutboundSender a(channel);
    OutboundSender b = a;
    EXPECT_TRUE(run(a.send({"one"})));
    a = OutboundSender(platform::make_channel<OutboundMessage>(1));
    EXPECT_FALSE(channel->is_closed());
  }
  EXPECT_TRUE(channel->is_closed());
  EXPECT_EQ(channel->try_receive()->text, "one");

  auto live = platform::make_channel<OutboundMessage>(2);
  OutboundSender sender(live);
  live->close();  // the writer has ended
  testing::LogCapture logs;
  auto client = std::make_shared<const platform::HttpClient>();
  auto bounds = std::make_shared<RelayBounds>(1024, REQUESTS_PER_ORIGIN, REQUESTS_IN_FLIGHT);
  TunnelRequest request{.request_id = "lost", .forward_url = "http://127.0.0.1:1", .method = "GET", .path = "/"};
  run([&]() -> asio::awaitable<int> {
    co_await request_task(client, bounds, std::move(request), sender);
    co_return 0;
  }());
  bool logged = false;
  for (const auto& m : logs.messages())
    logged = logged || m.starts_with("ERROR: Strelon tunnel: failed to send response for lost: ");
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace velmora::parts::strelon
