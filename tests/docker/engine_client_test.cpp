// The engine client and the Docker manager against the fake engine, for what a real engine
// will not do: malformed, truncated or silent replies, error bodies, old API versions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>

#include "parts/deploy/docker.hpp"
#include "parts/log_positions.hpp"
#include "platform/encoding.hpp"
#include "platform/timing.hpp"
#include "tests/docker/run_coro.hpp"
#include "tests/fakes/fake_engine.hpp"
#include "tests/support/log_capture.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using velmora::fakes::EngineReply;
using velmora::fakes::FakeEngine;
using velmora::parts::deploy::ContainerLifecycleOutcome;
using velmora::parts::deploy::DockerManager;
using velmora::parts::deploy::RegistryCredentials;
using velmora::platform::DockerEngine;
using velmora::platform::DockerError;
using velmora::platform::LogOutput;
using velmora::platform::LogStream;
using velmora::testing::run_coro;

namespace {

// Fixture giving each test its own fake engine on a Unix socket inside a per-process temp
// directory, with DOCKER_HOST pointing at that socket so code that connects through local defaults
// reaches the fake.
class FakeEngineTest : public ::testing::Test {
 protected:
  // Order matters here: the directory must exist before the fake binds its socket inside it.
  // DOCKER_HOST is built from the socket the fake reports, and log positions are redirected under
  // the same directory so tests can check for files there.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fake-engine-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    engine_ = std::make_unique<FakeEngine>(dir_ / "docker.sock");
    ::setenv("DOCKER_HOST", ("unix://" + engine_->socket_path().string()).c_str(), 1);
    velmora::parts::program_logs::set_positions_directory_for_tests(dir_ / "positions");
  }
  // Undoes SetUp in reverse. The engine goes first, closing its socket. Then the environment and
  // test hooks are reset, including the timing scale that several tests shrink. Last, the
  // directory holding the socket and positions is removed.
  void TearDown() override {
    engine_.reset();
    ::unsetenv("DOCKER_HOST");
    velmora::parts::program_logs::set_positions_directory_for_tests({});
    velmora::platform::timing::set_scale_for_tests(1.0);
    fs::remove_all(dir_);
  }

  // Opens a fresh connection straight to the fake's socket with the given request time-out. The
  // short time-outs passed by some cases keep a silent engine from holding the test for the
  // default 5 s.
  DockerEngine client(std::chrono::nanoseconds timeout = 5s) {
    auto c = DockerEngine::connect_with_socket(engine_->socket_path().string(), timeout);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }
  // Each call wraps a new client with the default 5 s time-out.
  DockerManager manager() { return DockerManager(client()); }

  fs::path dir_;
  std::unique_ptr<FakeEngine> engine_;
};

TEST_F(FakeEngineTest, LocalDefaultsFollowDockerHost) {
  EXPECT_EQ(DockerEngine::local_socket_path(), engine_->socket_path().string());
  ::setenv("DOCKER_HOST", "tcp://127.0.0.1:2375", 1);
  EXPECT_EQ(DockerEngine::local_socket_path(), "/var/run/docker.sock");
  ::unsetenv("DOCKER_HOST");
  EXPECT_EQ(DockerEngine::local_socket_path(), "/var/run/docker.sock");
  ::setenv("DOCKER_HOST", ("unix://" + (dir_ / "missing.sock").string()).c_str(), 1);
  auto missing = DockerEngine::connect_with_local_defaults();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display().find("missing.sock"), std::string::npos);
}

TEST_F(FakeEngineTest, ApiVersionFollowsAnOlderEngine) {
  struct Case {
    std::optional<std::string> engine;  // nothing: the ping fails
    std::string used;
  };
  const Case cases[] = {{"1.41", "1.41"}, {"1.60", "1.53"}, {"1.53", "1.53"},
                        {"1.9", "1.9"},   {"junk", "1.53"}, {std::nullopt, "1.53"}};
  // Each case replaces the fake with one reporting the case's version. With no version, the fake
  // is built with 1.41 but its ping is made to answer 500, so the reported version is never seen.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine.value_or("no ping"));
    engine_.reset();
    engine_ = std::make_unique<FakeEngine>(dir_ / "docker.sock", c.engine.value_or("1.41"));
    if (!c.engine) engine_->on("GET", "/_ping", EngineReply::http(500, "down", "text/plain"));
    engine_->on("GET", "/containers/json", EngineReply::http(200, "[]"));
    auto listed = run_coro(client().list_containers(true));
    ASSERT_TRUE(listed.ok()) << listed.error().display();
    // The ping is not counted among the API requests, so the single entry is the listing, and its
    // path carries the version the client settled on.
    const auto reqs = engine_->api_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v" + c.used + "/containers/json?all=true&size=false");
  }
}

// Every bad reply must end in an error of the stated kind rather than a hang. The 300 ms client
// time-out bounds the silent case.
TEST_F(FakeEngineTest, BadRepliesEndInErrorsNotHangs) {
  struct Case {
    const char* name;
    EngineReply reply;
    DockerError::Kind kind;
    std::string display_part;
  };
  // A non-2xx status gives Server with the body's "message", or with the plain body minus its
  // trailing newline. A 200 body that fails to parse or has the wrong shape gives Json. Short,
  // non-HTTP or badly chunked replies give Io: 18 hex digits overflow 64 bits, and size 0x40 (64)
  // promises more bytes than follow.
  const Case cases[] = {
      {"error body", EngineReply::http(500, R"({"message":"boom"})"), DockerError::Kind::Server,
       "Docker responded with status code 500: boom"},
      {"error body that is not JSON", EngineReply::http(409, "conflict\n", "text/plain"), DockerError::Kind::Server,
       "status code 409: conflict"},
      {"malformed JSON", EngineReply::http(200, R"([{"Names": )"), DockerError::Kind::Json, "JSON error"},
      {"not a list", EngineReply::http(200, R"({"Names": []})"), DockerError::Kind::Json, "not an array"},
      {"name of the wrong type", EngineReply::http(200, R"([{"Names": [5]}])"), DockerError::Kind::Json, "JSON error"},
      {"truncated body", EngineReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"Id\""),
       DockerError::Kind::Io, "cannot read the reply"},
      {"garbage instead of HTTP", EngineReply::raw("SSH-2.0-OpenSSH\r\n\r\n"), DockerError::Kind::Io,
       "cannot read the reply"},
      {"chunk size overflows",
       EngineReply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n[]\r\n0\r\n\r\n"),
       DockerError::Kind::Io, "cannot read the reply"},
      {"chunk size lies",
       EngineReply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n[]\r\n0\r\n\r\n"),
       DockerError::Kind::Io, "cannot read the reply"},
      {"silent engine", EngineReply{{}, 0ms, true}, DockerError::Kind::Io, "timed out"},
  };
  // Each case installs its reply and uses a new 300 ms client, so no connection state carries from
  // one case into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->on("GET", "/containers/json", c.reply);
    auto listed = run_coro(client(300ms).list_containers(true));
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().kind, c.kind) << listed.error().debug();
    EXPECT_NE(listed.error().display().find(c.display_part), std::string::npos) << listed.error().display();
  }
}

// Entries without names or without a State are left out; an empty State is kept. Leading slashes
// are dropped for the key, so "//dup" and "/dup" both key as "dup", and the map holds id 1's
// values for it. Keys are case-sensitive, and a missing Created becomes nullopt.
TEST_F(FakeEngineTest, ListKeysAndFindRules) {
  engine_->on("GET", "/containers/json", EngineReply::http(200, R"([
    {"Id":"1","Names":["//dup","/other"],"State":"running","Created":100},
    {"Id":"2","Names":["/dup"],"State":"exited","Created":200},
    {"Id":"3","State":"running"},
    {"Id":"4","Names":[],"State":"running"},
    {"Id":"5","Names":["/nostate"]},
    {"Id":"6","Names":["/blank"],"State":""},
    {"Id":"7","Names":["/Dup"],"State":"paused"}
  ])"));
  auto m = manager();
  auto listed = run_coro(m.list_containers());
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  using velmora::parts::deploy::ProgramStatus;
  const std::map<std::string, ProgramStatus> expected{{"dup", {"dup", "running", 100}},
                                                      {"blank", {"blank", "", std::nullopt}},
                                                      {"Dup", {"Dup", "paused", std::nullopt}}};
  EXPECT_EQ(*listed, expected);

  // Finding compares whole names with one leading "/", case-sensitively.
  const std::pair<const char*, const char*> finds[] = {{"dup", "2"}, {"other", "1"}, {"Dup", "7"}, {"du", nullptr}};
  // "du" is only a prefix and finds nothing. "dup" finds id 2, not id 1, because id 1's "//dup"
  // carries two slashes.
  for (const auto& [name, id] : finds) {
    SCOPED_TRACE(name);
    auto found = run_coro(m.find_container_by_name(name));
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->has_value(), id != nullptr);
    if (id) {
      EXPECT_EQ((*found)->id, id);
    }
  }
}

// The container exists, so the start is sent even though it is paused. The engine's 500 comes back
// with its status code and an error line. The up-to-date flag is cleared, and no log-position file
// is written for the container.
TEST_F(FakeEngineTest, StartOfAPausedContainerIsSentAndItsRefusalReturned) {
  engine_->on("GET", "/containers/json", EngineReply::http(200, R"([{"Id":"1","Names":["/app"],"State":"paused"}])"));
  engine_->on("POST", "/containers/app/start",
              EngineReply::http(500, R"({"message":"cannot start a paused container, try unpause instead"})"));
  // The flag is a lockable bool that starts true. Tests below read it after each call to see
  // whether a failure cleared it.
  auto flag = velmora::parts::cc::make_program_logs_up_to_date();
  velmora::testing::LogCapture logs;
  auto r = run_coro(manager().start_container("app", flag));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status_code, 500);
  EXPECT_FALSE(*flag->try_lock().value());
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"INFO: Container with name app exists, starting.",
                                      "ERROR: Failed to start container app: Docker responded with status code 500: "
                                      "cannot start a paused container, try unpause instead"}));
  EXPECT_FALSE(fs::exists(dir_ / "positions" / "app.json"));
}

// A scale of 0.001 shortens waits such as the removal's 8-second sleep, whose log line still reads
// 8 seconds.
TEST_F(FakeEngineTest, EngineRefusalsOfStopAndRemovalAreLoggedAndReturned) {
  velmora::platform::timing::set_scale_for_tests(0.001);
  engine_->on("GET", "/containers/json", EngineReply::http(200, R"([{"Id":"1","Names":["/app"],"State":"running"}])"));
  engine_->on("POST", "/containers/app/stop", EngineReply::http(500, R"({"message":"cannot stop"})"));
  engine_->on("DELETE", "/containers/app", EngineReply::http(409, R"({"message":"removal in progress"})"));
  auto flag = velmora::parts::cc::make_program_logs_up_to_date();
  velmora::testing::LogCapture logs;
  auto m = manager();

  auto stopped = run_coro(m.stop_container("app", flag));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().status_code, 500);
  EXPECT_FALSE(*flag->try_lock().value());
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "INFO: Container with name app exists, stopping.",
                "ERROR: Failed to stop container app: Docker responded with status code 500: cannot stop"}));

  *flag->try_lock().value() = true;
  logs.clear();
  auto removed = run_coro(m.remove_container("app", flag));
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().status_code, 409);
  EXPECT_FALSE(*flag->try_lock().value());
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"INFO: Attempting to remove container app.",
                                      "INFO: Container with name app exists, starting removal.",
                                      "INFO: Mandatory sleep of 8 seconds",
                                      "ERROR: Failed to remove container app: Docker responded with status code 409: "
                                      "removal in progress"}));
  // Removal is forced without removing volumes or links, on the fake's default version 1.45.
  EXPECT_EQ(engine_->api_requests().back().target, "/v1.45/containers/app?v=false&force=true&link=false");

  // A failed lookup is returned before anything else happens, without a line of its own.
  engine_->on("GET", "/containers/json", EngineReply::http(500, R"({"message":"engine busy"})"));
  *flag->try_lock().value() = true;
  logs.clear();
  EXPECT_FALSE(run_coro(m.start_container("app", flag)).ok());
  EXPECT_FALSE(run_coro(m.stop_container("app", flag)).ok());
  EXPECT_FALSE(run_coro(m.remove_container("app", flag)).ok());
  EXPECT_TRUE(*flag->try_lock().value());
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"INFO: Attempting to remove container app."});
}

// Ids that could reshape the request path or query are all refused before any request is sent:
// traversal, a query mark, empty, a leading dash, a space. Each refusal is logged with the action
// it was for, and the flag stays true.
TEST_F(FakeEngineTest, InvalidProgramIdsNeverReachTheEngine) {
  auto flag = velmora::parts::cc::make_program_logs_up_to_date();
  velmora::testing::LogCapture logs;
  auto m = manager();
  for (const char* id : {"../images/create", "app?force=1", "", "-x", "a b"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(run_coro(m.start_container(id, flag)).ok());
    EXPECT_FALSE(run_coro(m.stop_container(id, flag)).ok());
    EXPECT_FALSE(run_coro(m.remove_container(id, flag)).ok());
  }
  EXPECT_TRUE(engine_->api_requests().empty());
  EXPECT_TRUE(*flag->try_lock().value());
  EXPECT_TRUE(logs.contains("ERROR: Refusing invalid program id '../images/create' for starting its container."));
  EXPECT_TRUE(logs.contains("ERROR: Refusing invalid program id 'a b' for removing its container."));
}

// The progress item split across two chunks still parses, so the pull succeeds and logs the
// success line.
TEST_F(FakeEngineTest, EnginePullsLogTheirOutcome) {
  engine_->on("POST", "/images/create",
              EngineReply::chunked(200, {"{\"status\":\"Pulling\"}\r\n{\"status\":\"Downlo", "ading\"}\r\n"}));
  velmora::testing::LogCapture logs;
  auto m = manager();
  ASSERT_TRUE(run_coro(m.pull_image("app", "registry.example/", "user", "secret")).ok());
  auto reqs = engine_->api_requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A name alone is pulled as its "latest" (the engine would take it for every tag).
  EXPECT_EQ(reqs[0].target, "/v1.45/images/create?fromImage=registry.example%2Fapp%3Alatest&platform=");
  // The header is base64url JSON with keys in byte order. The server address is sent exactly as
  // given, trailing "/" included.
  auto auth = velmora::platform::encoding::base64url_decode(reqs[0].header("X-Registry-Auth").value_or(""));
  EXPECT_EQ(auth, R"({"password":"secret","serveraddress":"registry.example/","username":"user"})");
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"INFO: Attempting to pull image: app", "INFO: Successfully pulled image: app"}));

  // Failing pulls: an error item in the progress stream, a non-2xx answer, and a stream cut
  // mid-chunk. Each logs the attempt line and then one error line. The error line is compared only
  // up to the expected prefix.
  struct Case {
    const char* name;
    EngineReply reply;
    std::string log;
  };
  const Case cases[] = {
      {"progress error",
       EngineReply::chunked(200, {"{\"status\":\"x\"}\n{\"errorDetail\":{\"message\":\"denied\"},"
                                  "\"error\":\"denied\"}\n"}),
       R"(ERROR: Unexpected error while pulling image reg/x:1: DockerStreamError { error: "denied" })"},
      {"server answer", EngineReply::http(404, R"({"message":"manifest unknown"})"),
       "ERROR: Failed to pull image: reg/x:1. Server responded with status code 404: manifest unknown"},
      {"broken stream", EngineReply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"st"),
       "ERROR: Unexpected error while pulling image reg/x:1: IOError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->on("POST", "/images/create", c.reply);
    logs.clear();
    auto r = run_coro(m.pull_image_reference("reg/x:1", std::nullopt));
    ASSERT_FALSE(r.ok());
    const auto msgs = logs.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "INFO: Attempting to pull image: reg/x:1");
    EXPECT_EQ(msgs[1].substr(0, c.log.size()), c.log);
  }
  // With no credentials, no X-Registry-Auth header is sent at all.
  EXPECT_FALSE(engine_->api_requests().back().header("X-Registry-Auth"));
}

// With credentials, the pull is a raw request on the same socket. Its target has no platform
// parameter, and it sends its own User-Agent and Connection: close. An errorDetail item fails the
// pull with the Stream kind and logs the detail message. The password appears in no logged line.
TEST_F(FakeEngineTest, RawAuthenticatedPullUsesTheSameEngine) {
  engine_->on(
      "POST", "/images/create",
      EngineReply::chunked(200, {"{\"status\":\"Pulling\"}\r\n", "{\"errorDetail\":{\"message\":\"denied\"}}\r\n"}));
  velmora::testing::LogCapture logs;
  RegistryCredentials creds{.username = "bob", .password = "hunter2", .serveraddress = "registry.example"};
  auto r = run_coro(manager().pull_image_reference("registry.example/team/app:1.0", creds));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DockerError::Kind::Stream);
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"INFO: Attempting to pull image: registry.example/team/app:1.0",
                                      "ERROR: Failed to pull image: registry.example/team/app:1.0. denied"}));
  auto reqs = engine_->api_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1.45/images/create?fromImage=registry.example%2Fteam%2Fapp%3A1.0");
  EXPECT_EQ(reqs[0].header("User-Agent"), "tavrilo-agent");
  EXPECT_EQ(reqs[0].header("Connection"), "close");
  EXPECT_EQ(velmora::platform::encoding::base64url_decode(reqs[0].header("X-Registry-Auth").value_or("")),
            R"({"password":"hunter2","serveraddress":"registry.example","username":"bob"})");
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos);

  // Replies that end early or never come end in the stated errors, with no line of their own.
  struct Case {
    const char* name;
    EngineReply reply;
    std::string error;
  };
  // An empty reply or a head cut mid-header is an invalid HTTP response. A chunk declaring 0x100
  // (256) bytes with only two following exceeds the response length. None of these writes an error
  // line.
  const Case cases[] = {
      {"closed without a reply", EngineReply::raw(""), "Docker returned an invalid HTTP response"},
      {"head cut short", EngineReply::raw("HTTP/1.1 200 OK\r\nTransfer-Enc"),
       "Docker returned an invalid HTTP response"},
      {"chunks cut short", EngineReply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n{}"),
       "Docker chunk exceeds response length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->on("POST", "/images/create", c.reply);
    logs.clear();
    auto failed = run_coro(manager().pull_image_reference("reg/app", creds));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), c.error);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"INFO: Attempting to pull image: reg/app"});
  }

  // A silent engine ends the pull through the request time-out (scaled down here).
  velmora::platform::timing::set_scale_for_tests(0.002);
  engine_->on("POST", "/images/create", EngineReply{{"HTTP/1.1 200 OK\r\n"}, 0ms, true});
  auto silent = run_coro(manager().pull_image_reference("reg/app", creds));
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.error().timed_out);

  // No engine at all.
  engine_.reset();
  logs.clear();
  auto none = run_coro(velmora::parts::deploy::docker::pull_image_reference_with_registry_auth("reg/app", creds));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"INFO: Attempting to pull image: reg/app"});
}

// Progress items of a large layer on a slow link come minutes apart: longer than the request
// time-out of other engine calls (120 s), within the pull's idle limit (10 min). Both kinds of
// pull wait for them; a pull that hears nothing for the idle limit fails.
TEST_F(FakeEngineTest, PullsWaitForSlowProgressUpToTheirIdleLimit) {
  // 120 s -> 240 ms, 10 min -> 1.2 s.
  velmora::platform::timing::set_scale_for_tests(0.002);
  // Wraps data as one chunk: lower-case hex size, CR LF, data, CR LF. For example, 31 bytes give
  // "1f\r\n", the data, then "\r\n".
  auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  // The three parts come 600 ms apart. That is longer than the scaled 240 ms request time-out but
  // inside the 1.2 s idle limit. The last part closes the body with the zero chunk.
  const EngineReply slow{{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              chunk("{\"status\":\"Pulling fs layer\"}\r\n"),
                          chunk("{\"status\":\"Downloading\",\"progressDetail\":{\"current\":524288}}\r\n"),
                          chunk("{\"status\":\"Download complete\"}\r\n") + "0\r\n\r\n"},
                         600ms};
  // The head and one progress item are sent, then the connection is held silent, so only the idle
  // limit can end the pull.
  const EngineReply stalled{{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             chunk("{\"status\":\"Pulling fs layer\"}\r\n")},
                            0ms,
                            true};
  const std::optional<RegistryCredentials> anonymous;
  const std::optional<RegistryCredentials> creds =
      RegistryCredentials{.username = "bob", .password = "pw", .serveraddress = "reg"};
  // Without credentials the pull goes through the engine call; with them it goes through the raw
  // request. Both must pass the slow reply and time out on the stalled one.
  for (const auto& [name, credentials] : {std::pair{"engine pull", anonymous}, std::pair{"raw pull", creds}}) {
    SCOPED_TRACE(name);
    // Built from local defaults, the manager reaches the fake through DOCKER_HOST.
    auto m = DockerManager::connect_with_local_defaults();
    ASSERT_TRUE(m.ok());
    engine_->on("POST", "/images/create", slow);
    auto r = run_coro(m->pull_image_reference("reg/big:1", credentials));
    EXPECT_TRUE(r.ok()) << r.error().debug();

    engine_->on("POST", "/images/create", stalled);
    auto s = run_coro(m->pull_image_reference("reg/big:1", credentials));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().timed_out) << s.error().debug();
  }
  // The legacy pull goes through the same engine call.
  auto m = DockerManager::connect_with_local_defaults();
  ASSERT_TRUE(m.ok());
  engine_->on("POST", "/images/create", slow);
  auto legacy = run_coro(m->pull_image("big:1", "reg/", "bob", "pw"));
  EXPECT_TRUE(legacy.ok()) << legacy.error().debug();
}

// Builds one frame of the engine's multiplexed log stream. Byte 0 holds the stream number, bytes
// 1-3 are zero, and bytes 4-7 hold the payload length as a big-endian 32-bit number. For example,
// stream 1 with 4 bytes gives the header 01 00 00 00 00 00 00 04.
std::string frame(int stream, const std::string& data) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  h[4] = static_cast<char>((data.size() >> 24) & 0xff);
  h[5] = static_cast<char>((data.size() >> 16) & 0xff);
  h[6] = static_cast<char>((data.size() >> 8) & 0xff);
  h[7] = static_cast<char>(data.size() & 0xff);
  return h + data;
}

TEST(LogDecoder, SplitsFramesAcrossPieces) {
  const std::string bytes = frame(1, "2024-01-01T00:00:00.000000001Z one\n") + frame(2, "err\n") + frame(0, "") +
                            frame(1, std::string(70000, 'x'));
  // Fed whole, byte by byte and in uneven pieces, the items are the same.
  for (std::size_t step : {bytes.size(), std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(step);
    // With true, the input is read as frames; with false, as plain text.
    velmora::platform::LogDecoder d(true);
    std::vector<LogOutput> items;
    for (std::size_t i = 0; i < bytes.size(); i += step) {
      ASSERT_TRUE(d.feed(std::string_view(bytes).substr(i, step)).ok());
      while (auto o = d.pop()) items.push_back(*o);
    }
    // Once every frame is complete, finish has nothing left and yields no item.
    auto rest = d.finish();
    ASSERT_TRUE(rest.ok());
    EXPECT_FALSE(*rest);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0], (LogOutput{LogOutput::Source::StdOut, "2024-01-01T00:00:00.000000001Z one\n"}));
    EXPECT_EQ(items[1], (LogOutput{LogOutput::Source::StdErr, "err\n"}));
    // Stream 0 maps to StdIn, and an empty payload still yields an item.
    EXPECT_EQ(items[2], (LogOutput{LogOutput::Source::StdIn, ""}));
    EXPECT_EQ(items[3].text.size(), 70000u);
  }

  // Stream number 3 is refused by feed itself. A frame cut after 10 of its 14 bytes yields nothing
  // from pop, and finish reports the leftover as an error.
  velmora::platform::LogDecoder bad(true);
  EXPECT_FALSE(bad.feed(frame(3, "x")).ok());
  velmora::platform::LogDecoder cut(true);
  ASSERT_TRUE(cut.feed(frame(1, "abcdef").substr(0, 10)).ok());
  EXPECT_FALSE(cut.pop());
  EXPECT_FALSE(cut.finish().ok());

  // Unframed text is split after each newline. "a\n" comes out at once, while "b" without a
  // newline is held until finish returns it.
  velmora::platform::LogDecoder raw(false);
  ASSERT_TRUE(raw.feed("a\nb").ok());
  EXPECT_EQ(raw.pop(), (LogOutput{LogOutput::Source::Console, "a\n"}));
  EXPECT_FALSE(raw.pop());
  EXPECT_EQ(raw.finish()->value(), (LogOutput{LogOutput::Source::Console, "b"}));
}

// The parts come 150 ms apart, and the second frame is split after 5 bytes, inside its 8-byte
// header. The 20 ms waits time out between parts without losing those bytes, and the stream then
// ends.
TEST_F(FakeEngineTest, FollowedLogWaitsWithDeadlineWithoutLosingData) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\nTransfer-Encoding: "
      "chunked\r\n\r\n";
  auto chunk = [](const std::string& d) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", d.size());
    return size + d + "\r\n";
  };
  const std::string f1 = frame(1, "one\n");
  const std::string f2 = frame(2, "two\n");
  // The second frame comes split across two chunks, well after the first.
  engine_->on("GET", "/containers/app/logs",
              EngineReply{{head + chunk(f1), chunk(f2.substr(0, 5)), chunk(f2.substr(5)) + "0\r\n\r\n"}, 150ms});
  auto events = run_coro([&]() -> asio::awaitable<std::vector<LogStream::Event::Kind>> {
    auto c = client();
    // Named options: g++ 12 destroys brace-initialised temporaries in a co_await twice.
    velmora::platform::LogOptions options{.follow = true, .timestamps = true};
    auto stream = co_await c.logs("app", options);
    EXPECT_TRUE(stream.ok());
    std::vector<LogStream::Event::Kind> kinds;
    std::vector<LogOutput> outputs;
    // At most 100 events are read, so a stream that never ends cannot hang the test.
    for (int i = 0; i < 100; ++i) {
      auto ev = co_await (*stream)->next_within(20ms);
      kinds.push_back(ev.kind);
      if (ev.kind == LogStream::Event::Kind::Output) outputs.push_back(ev.output);
      if (ev.kind == LogStream::Event::Kind::End || ev.kind == LogStream::Event::Kind::Error) break;
    }
    EXPECT_EQ(outputs,
              (std::vector<LogOutput>{{LogOutput::Source::StdOut, "one\n"}, {LogOutput::Source::StdErr, "two\n"}}));
    co_return kinds;
  }());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), LogStream::Event::Kind::End);
  // With parts 150 ms apart and waits of 20 ms, at least one wait must time out.
  EXPECT_NE(std::find(events.begin(), events.end(), LogStream::Event::Kind::TimedOut), events.end());
  auto reqs = engine_->api_requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The query carries every option, including the defaults since=0, until=0 and tail=all.
  EXPECT_EQ(reqs[0].target,
            "/v1.45/containers/app/logs?follow=true&stdout=true&stderr=true&since=0&until=0&timestamps=true&tail=all");
}

// A 404 fails logs() itself with the engine's message. A 200 head makes logs() succeed, so the
// frame with stream 9 surfaces as an Error event on the first next(), followed by End. A followed
// log that sends only its head is the stalled case.
TEST_F(FakeEngineTest, LogStreamErrorsAndDroppingAStalledStream) {
  engine_->on("GET", "/containers/gone/logs", EngineReply::http(404, R"({"message":"No such container: gone"})"));
  engine_->on("GET", "/containers/bad/logs",
              EngineReply::raw("HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n\r\n" +
                               frame(9, "x")));
  engine_->on("GET", "/containers/stall/logs",
              EngineReply{{"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n"},
                          0ms,
                          true});
  run_coro([&]() -> asio::awaitable<void> {
    auto c = client();
    const velmora::platform::LogOptions plain;
    auto gone = co_await c.logs("gone", plain);
    EXPECT_FALSE(gone.ok());
    if (!gone.ok()) {
      EXPECT_EQ(gone.error().display(), "Docker responded with status code 404: No such container: gone");
    }
    auto bad = co_await c.logs("bad", plain);
    EXPECT_TRUE(bad.ok());
    auto ev = co_await (*bad)->next();
    EXPECT_EQ(ev.kind, LogStream::Event::Kind::Error);
    EXPECT_EQ((co_await (*bad)->next()).kind, LogStream::Event::Kind::End);
    // A followed log that stays silent only times out the wait; dropping it ends the pump.
    velmora::platform::LogOptions follow{.follow = true};
    auto stall = co_await c.logs("stall", follow);
    EXPECT_TRUE(stall.ok());
    // The wait on the stalled stream only times out. Leaving the coroutine drops the stream.
    EXPECT_EQ((co_await (*stall)->next_within(30ms)).kind, LogStream::Event::Kind::TimedOut);
  }());
}

}  // namespace
