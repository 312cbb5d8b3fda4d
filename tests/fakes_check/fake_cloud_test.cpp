/*
 * Tests the fake HTTP cloud both in process and as a standalone program. In-process tests set
 * lasting answers with set_answer and one-time answers with push_answer; queued one-time answers
 * are served first, in push order. Requests go through the real platform::HttpClient via send(),
 * and the tests then inspect what the fake recorded, in memory or as JSON lines. The process
 * fixture spawns the built program with a script file and a requests file, takes the port from the
 * first line the program prints, and terminates it on teardown. The fixture skips its test when
 * the program has not been built.
 */
#include "tests/fakes/fake_cloud.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/fakes/test_pki.hpp"

namespace velmora::fakes {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::HttpClient;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::Result;

// Runs one HttpClient request on a fresh io_context and returns once it is done; each call owns
// its own context, so it can also be called from the separate client thread in the silent-route
// test.
Result<HttpResponse> send(HttpRequest request) {
  asio::io_context ioc;
  std::optional<Result<HttpResponse>> out;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await HttpClient{}.send(std::move(request))); },
      asio::detached);
  ioc.run();
  return std::move(*out);
}

// -1 marks a transport failure, so a status comparison prints a value that no HTTP answer can
// have.
int status_of(const Result<HttpResponse>& r) { return r.ok() ? r->status : -1; }

TEST(FakeCloud, AnswersByMethodAndPathWithOneTimeAnswersFirst) {
  FakeCloud cloud;
  cloud.set_answer("GET", "/agent/authenticated/programs", CloudAnswer::json(R"({"programs":[]})"));
  cloud.push_answer("GET", "/agent/authenticated/programs", CloudAnswer::json(R"({"message":"no"})", 401));
  // Two one-time answers now sit ahead of the lasting 200: the next matching request gets the 401,
  // the one after it the 500.
  cloud.push_answer("GET", "/agent/authenticated/programs", {.status = 500});
  cloud.set_answer("GET", "/only?exact=1", {.status = 202});
  const std::string base = cloud.base_url();

  struct Step {
    std::string method, target;
    int status;
    std::string body;
  };
  // Step 2 carries "?page=2" yet takes the queued 500, so a route without a query matches on path
  // alone. Steps 3 and 4 fall back to the lasting 200. The POST gets 404, so method is part of the
  // key. The route given with "?exact=1" matches only that full target, so "/only" and "?exact=2"
  // get 404.
  const std::vector<Step> steps = {
      {"GET", "/agent/authenticated/programs", 401, R"({"message":"no"})"},
      {"GET", "/agent/authenticated/programs?page=2", 500, ""},
      {"GET", "/agent/authenticated/programs", 200, R"({"programs":[]})"},
      {"GET", "/agent/authenticated/programs", 200, R"({"programs":[]})"},
      {"POST", "/agent/authenticated/programs", 404, ""},
      {"GET", "/only?exact=1", 202, ""},
      {"GET", "/only", 404, ""},
      {"GET", "/only?exact=2", 404, ""},
  };
  for (const auto& s : steps) {
    auto r = send({.method = s.method, .url = base + s.target});
    ASSERT_EQ(status_of(r), s.status) << s.method << " " << s.target;
    EXPECT_EQ(r->body, s.body) << s.method << " " << s.target;
  }
  // No method is given; the request reaches the GET route, and the JSON answer carries a
  // Content-Type of application/json.
  auto r = send({.url = base + "/agent/authenticated/programs"});
  EXPECT_EQ(r->header("Content-Type"), "application/json");

  cloud.clear_answers();
  EXPECT_EQ(status_of(send({.url = base + "/agent/authenticated/programs"})), 404);
  // The 6 are steps 1 to 4 (including "?page=2"), the request at 219, and the 404 just above;
  // requests are recorded whether or not an answer existed.
  EXPECT_EQ(cloud.requests_to("GET", "/agent/authenticated/programs").size(), 6u);
  EXPECT_EQ(cloud.requests_to("GET", "/only?exact=1").size(), 1u);
}

TEST(FakeCloud, RecordsRequestsAsReceivedAndAsJsonLines) {
  FakeCloud cloud;
  // test_pki's directory serves as scratch space; the file is removed first so lines from an
  // earlier run cannot count.
  const auto file = test_pki().dir / "recorded.jsonl";
  std::filesystem::remove(file);
  cloud.record_to_file(file);
  ASSERT_TRUE(send({.method = "POST",
                    .url = cloud.base_url() + "/agent/authenticate?a=b",
                    .headers = {{"content-type", "application/json"}, {"Agent-ID", "x"}, {"ACCEPT", "*/*"}},
                    .body = "{\"k\":\"\xc3\xa9\"}"})
                  .ok());
  ASSERT_TRUE(send({.url = cloud.base_url() + "/second"}).ok());

  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/agent/authenticate?a=b");
  EXPECT_EQ(first.path(), "/agent/authenticate");
  EXPECT_EQ(first.body, "{\"k\":\"\xc3\xa9\"}");
  // Headers are recorded in arrival order with their case kept: the client adds Host first and
  // Content-Length last. The length 10 is the body's byte count, with the é taking two bytes.
  const platform::HttpHeaders expected{{"Host", "127.0.0.1:" + std::to_string(cloud.port())},
                                       {"content-type", "application/json"},
                                       {"Agent-ID", "x"},
                                       {"ACCEPT", "*/*"},
                                       {"Content-Length", "10"}};
  EXPECT_EQ(first.headers, expected);
  // header() finds "Agent-ID" from the lowercase name, so lookup ignores case.
  EXPECT_EQ(first.header("agent-id"), "x");

  std::ifstream in(file);
  std::string line;
  std::vector<nlohmann::json> lines;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["method"], "POST");
  EXPECT_EQ(lines[0]["target"], "/agent/authenticate?a=b");
  // Each header is written as a [name, value] array, and index 2 is Agent-ID, after Host and
  // content-type.
  EXPECT_EQ(lines[0]["headers"][2], nlohmann::json::array({"Agent-ID", "x"}));
  EXPECT_EQ(lines[0]["body"], "{\"k\":\"\xc3\xa9\"}");
  EXPECT_EQ(lines[1]["target"], "/second");

  cloud.clear_requests();
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(FakeCloud, SilentRouteHoldsTheClientUntilConnectionsAreDropped) {
  FakeCloud cloud;
  // never_answer keeps the connection open with no response at all.
  cloud.set_answer("GET", "/c2c", {.never_answer = true});
  std::optional<Result<HttpResponse>> outcome;
  // send blocks until the request ends, so it runs on its own thread while this thread watches the
  // fake.
  std::thread client([&] { outcome.emplace(send({.url = cloud.base_url() + "/c2c"})); });
  ASSERT_TRUE(cloud.wait_for_requests(1, 10s, "GET", "/c2c"));
  // No second request arrives within 20 ms, so the client did not retry while it was held.
  EXPECT_FALSE(cloud.wait_for_requests(2, 20ms));
  // Closing the held connection ends the client's request with an error, which must not be
  // reported as a timeout.
  cloud.close_connections();
  client.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->ok());
  EXPECT_FALSE(outcome->error().timed_out);
}

TEST(FakeCloud, DelayedAnswerArrivesAfterTheDelay) {
  FakeCloud cloud;
  cloud.set_answer("GET", "/slow", {.body = "late", .delay = 100ms});
  const auto start = std::chrono::steady_clock::now();
  auto r = send({.url = cloud.base_url() + "/slow"});
  ASSERT_EQ(status_of(r), 200);
  EXPECT_EQ(r->body, "late");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

// The standalone program, as the end-to-end tests run it.
class FakeCloudProcess : public ::testing::Test {
 protected:
  // The program is looked for under TAVRILO_BUILD_DIR, or the current directory when that is
  // unset; the scratch directory is named per process id so parallel runs do not share a script.
  void SetUp() override {
    const char* build = std::getenv("TAVRILO_BUILD_DIR");
    program_ = std::filesystem::path(build ? build : ".") / "tests" / "fake_cloud";
    if (!std::filesystem::exists(program_)) GTEST_SKIP() << "fake_cloud program not built at " << program_;
    dir_ = test_pki().dir / ("process-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  // The program is signalled and reaped only if start() spawned it.
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void write_script(const nlohmann::json& script) {
    // Written beside and renamed, so the program never reads half a file.
    auto tmp = dir_ / "script.tmp";
    std::ofstream(tmp) << script.dump();
    std::filesystem::rename(tmp, dir_ / "script.json");
  }

  // Starts the program and returns the port it printed.
  int start() {
    // The child's stdout is the pipe's write end; the parent closes its own copy after spawning,
    // so its read sees end-of-file if the child exits without printing a line. Bytes are read one
    // at a time up to the first newline.
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string script = (dir_ / "script.json").string(), requests = (dir_ / "requests.jsonl").string();
    const auto& pki = test_pki();
    std::vector<std::string> args = {
        program_.string(),      "--script", script, "--requests", requests, "--cert", pki.server_cert.string(), "--key",
        pki.server_key.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // environ is passed so the child inherits the test's environment.
    int rc = posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) return -1;
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    return line.empty() ? -1 : std::stoi(line);
  }

  std::filesystem::path program_, dir_;
  pid_t pid_ = -1;
};

TEST_F(FakeCloudProcess, ServesScriptRecordsRequestsAndReloadsTheScript) {
  write_script({{"routes",
                 {{{"method", "POST"}, {"path", "/agent/authenticate"}, {"body", {{"ok", true}}}},
                  {{"method", "GET"},
                   {"path", "/agent/authenticated/programs"},
                   {"status", 401},
                   {"once", true},
                   {"headers", nlohmann::json::array({nlohmann::json::array({"X-Why", "once"})})},
                   {"body", "nope"}}}}});
  // Started after the script exists, so the program has its routes from the first request.
  const int port = start();
  ASSERT_GT(port, 0);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);

  auto login = send({.method = "POST", .url = base + "/agent/authenticate", .body = "{}"});
  ASSERT_EQ(status_of(login), 200);
  EXPECT_EQ(login->body, R"({"ok":true})");
  EXPECT_EQ(login->header("Content-Type"), "application/json");
  auto first = send({.url = base + "/agent/authenticated/programs"});
  ASSERT_EQ(status_of(first), 401);
  EXPECT_EQ(first->header("X-Why"), "once");
  EXPECT_EQ(first->body, "nope");
  // The once route was used up by the previous request, and GET has no lasting route, so the
  // repeat gets 404.
  EXPECT_EQ(status_of(send({.url = base + "/agent/authenticated/programs"})), 404);

  // Moves the current script's modification time an hour back, so the rewritten file's time
  // differs from it even when both writes fall within one timestamp tick.
  std::filesystem::last_write_time(dir_ / "script.json", std::filesystem::last_write_time(dir_ / "script.json") - 1h);
  write_script({{"routes", {{{"method", "POST"}, {"path", "/agent/authenticate"}, {"status", 401}}}}});
  int status = 0;
  // Polls for up to 200 × 10 ms, about 2 s, until the rewritten script's 401 is served.
  for (int i = 0; i < 200 && status != 401; ++i) {
    std::this_thread::sleep_for(10ms);
    status = status_of(send({.method = "POST", .url = base + "/agent/authenticate", .body = "{}"}));
  }
  EXPECT_EQ(status, 401);

  // The first recorded line is the login POST from the start of the test, with its "{}" body.
  std::ifstream in(dir_ / "requests.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto recorded = nlohmann::json::parse(line);
  EXPECT_EQ(recorded["method"], "POST");
  EXPECT_EQ(recorded["target"], "/agent/authenticate");
  EXPECT_EQ(recorded["body"], "{}");
}

}  // namespace
}  // namespace velmora::fakes
