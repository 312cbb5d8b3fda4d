/*
 * Tests the web server's request handling both by calling handle_request directly and over real
 * HTTP: parsing of app labels, content types and the embedded build tree, "/state" following the
 * shared connection mode without waiting on its lock, file lookups and their 404s, the "/apps"
 * listing built from the Docker engine, and a port that is already taken. Each fixture test runs
 * inside a fresh temporary working directory holding config/default.yml. The server reads that
 * file while it answers a request, so a test can rewrite it between requests. DOCKER_HOST is saved
 * before each test and put back afterwards.
 */
#include "web_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/blocking.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_tag.hpp"

namespace velmora::web_server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parts::cc::ConnectionMode;

// Blocks the calling thread until the coroutine has finished on the pool and hands back its
// result; the tests call it from the test thread, never from a pool thread.
template <typename T>
T run(asio::thread_pool& pool, asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    // The future's get() waits for the coroutine and rethrows anything it threw.
    asio::co_spawn(pool, std::move(work), asio::use_future).get();
  } else {
    std::promise<T> result;
    // The value comes back through a promise that a wrapper coroutine fills; get() below waits
    // until set_value has run.
    asio::co_spawn(
        pool, [&]() -> asio::awaitable<void> { result.set_value(co_await std::move(work)); }, asio::detached);
    return result.get_future().get();
  }
}

// Runs in a temporary working directory with its own configuration file.
class WebServerTest : public ::testing::Test {
 protected:
  // The config file is written through the absolute dir_ path, so the order of the write and the
  // change of directory does not matter.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "tavrilo-web-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "config");
    // Holds only agent_id and agent_secret; tests that need device_name rewrite the file.
    write_config("agent_id: a\nagent_secret: b\n");
    fs::current_path(dir_);
    if (const char* h = std::getenv("DOCKER_HOST")) old_docker_host_ = h;
  }
  void TearDown() override {
    // Leaves the directory before removing it.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    if (old_docker_host_) {
      ::setenv("DOCKER_HOST", old_docker_host_->c_str(), 1);
    } else {
      ::unsetenv("DOCKER_HOST");
    }
  }
  // Replaces the whole file on every call.
  void write_config(const std::string& text) { std::ofstream(dir_ / "config" / "default.yml") << text; }

  asio::thread_pool pool_{4};
  parts::cc::SharedConnectionMode mode_ = parts::cc::make_connection_mode();
  // Port 0 and never started: most tests call handle_request directly. It is declared after mode_
  // because members are built in declaration order and the server takes mode_.
  WebServer server_{"127.0.0.1", 0, mode_};
  fs::path dir_, old_cwd_;
  std::optional<std::string> old_docker_host_;
};

// appUrl and isVisible are both required; name falls back to "Unnamed" and appIcon to "none".
TEST(AppLabels, RequiredLabelsAndDefaults) {
  using Labels = std::map<std::string, std::string>;
  EXPECT_FALSE(parse_app_labels(Labels{{"tvx.app.isVisible", "true"}}));
  EXPECT_FALSE(parse_app_labels(Labels{{"tvx.app.appUrl", "http://x"}}));

  const auto minimal = parse_app_labels(Labels{{"tvx.app.appUrl", "http://x:81"}, {"tvx.app.isVisible", "false"}});
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->appUrl, "http://x:81");
  EXPECT_FALSE(minimal->isVisible);
  EXPECT_EQ(minimal->name, "Unnamed");
  EXPECT_EQ(minimal->appIcon, "none");

  // isVisible is case-sensitive: only the exact text "true" makes an app visible.
  for (const auto& [text, visible] : std::vector<std::pair<std::string, bool>>{
           {"true", true}, {"True", false}, {"1", false}, {"TRUE", false}, {"", false}}) {
    const auto app = parse_app_labels(Labels{{"tvx.app.appUrl", "u"}, {"tvx.app.isVisible", text}});
    ASSERT_TRUE(app);
    EXPECT_EQ(app->isVisible, visible) << text;
  }
  const auto full = parse_app_labels(Labels{{"tvx.app.appUrl", "u"},
                                            {"tvx.app.isVisible", "true"},
                                            {"tvx.app.appName", "Grafana"},
                                            {"tvx.app.appIcon", "http://i/x.png"}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "Grafana");
  EXPECT_EQ(full->appIcon, "http://i/x.png");
}

// Types come from the last extension, lower case only: "x.min.js" is JavaScript, while ".PNG",
// ".ico" and ".svg" fall back to application/octet-stream.
TEST(BuildFiles, ContentTypesAndTheEmbeddedTree) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.js", "application/javascript"},
      {"a.css", "text/css"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.html", "text/html"},
      {"a.json", "application/json"},
      {"a.PNG", "application/octet-stream"},
      {"favicon.ico", "application/octet-stream"},
      {"vite.svg", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"assets/x.min.js", "application/javascript"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;

  // Splits the embedded files on the "assets/" prefix; these counts must change whenever the built
  // page changes.
  int top = 0, assets = 0;
  for (const auto& f : build_files_for_tests()) {
    (std::string_view(f).starts_with("assets/") ? assets : top)++;
  }
  EXPECT_EQ(top, 12);
  EXPECT_EQ(assets, 6);
  for (const char* required :
       {"index.html", "bg.png", "cloud-icon.png", "favicon.ico", "vite.svg", "android-chrome-192x192.png",
        "android-chrome-512x512.png", "favicon-16x16.png", "favicon-32x32.png", "favicon-48x48.png"}) {
    EXPECT_TRUE(find_build_file(required)) << required;
  }
}

TEST_F(WebServerTest, StateFollowsTheConnectionMode) {
  auto r = run(pool_, server_.handle_request("/state"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"state":"offline"})");
  // An empty content_type means the answer carries no Content-Type header.
  EXPECT_FALSE(r.content_type);

  // Sets the mode while holding its awaited lock, just as a real holder would.
  run(pool_, [&]() -> asio::awaitable<void> { *(co_await mode_->lock()) = ConnectionMode::Online; }());
  r = run(pool_, server_.handle_request("/state?x=1"));
  EXPECT_EQ(r.body, R"({"state":"online"})");
}

// "/state" never waits for the mode's lock: while a task holds it, the answer is the mode as
// the last holder left it, and the holder's change shows once it lets go.
TEST_F(WebServerTest, StateAnswersAtOnceWhileAnotherTaskHoldsTheMode) {
  // `changed` tells the test that the holder has written Online while it still holds the lock;
  // `release` lets the holder go.
  std::promise<void> changed, release;
  auto holder = asio::co_spawn(
      pool_,
      [&]() -> asio::awaitable<void> {
        auto g = co_await mode_->lock();
        *g = ConnectionMode::Online;
        changed.set_value();
        // The holder waits on the promise through run_blocking and keeps the guard the whole time,
        // so the lock stays held until release is set.
        co_await platform::run_blocking([&] { release.get_future().wait(); });
      },
      asio::use_future);
  changed.get_future().wait();
  auto during = asio::co_spawn(pool_, server_.handle_request("/state"), asio::use_future);
  ASSERT_EQ(during.wait_for(5s), std::future_status::ready);
  // While the lock is held, the holder's change has not yet been published, so "/state" still
  // reports the earlier value.
  EXPECT_EQ(during.get().body, R"({"state":"offline"})");
  release.set_value();
  // Waiting for the holder makes sure the lock has been released before the final check.
  holder.get();
  EXPECT_EQ(run(pool_, server_.handle_request("/state")).body, R"({"state":"online"})");
}

TEST_F(WebServerTest, FilesAndThePageAreServedByPath) {
  testing::LogCapture logs;
  const auto index = find_build_file("index.html");
  ASSERT_TRUE(index);

  // "/" returns the page's bytes without a content type, whereas "/index.html" below gets
  // text/html.
  auto root = run(pool_, server_.handle_request("/"));
  EXPECT_EQ(root.status, 200u);
  EXPECT_FALSE(root.content_type);
  EXPECT_EQ(root.body, index->bytes);

  auto file = run(pool_, server_.handle_request("/index.html"));
  EXPECT_EQ(file.content_type, "text/html");
  EXPECT_EQ(file.body, index->bytes);

  // The page's own script, with a query string appended.
  const auto script_pos = index->bytes.find("/assets/index-");
  ASSERT_NE(script_pos, std::string_view::npos);
  const auto script_end = index->bytes.find(".js", script_pos);
  const std::string script(index->bytes.substr(script_pos, script_end + 3 - script_pos));
  auto js = run(pool_, server_.handle_request(script + "?v=3"));
  EXPECT_EQ(js.status, 200u);
  EXPECT_EQ(js.content_type, "application/javascript");
  // find_build_file takes a path without its leading slash, hence substr(1); the "?v=3" query is
  // dropped before the lookup.
  EXPECT_EQ(js.body, find_build_file(script.substr(1))->bytes);

  EXPECT_EQ(run(pool_, server_.handle_request("/favicon.ico")).content_type, "application/octet-stream");

  // A bare directory, a path in the wrong case, "/assets" with no trailing slash and a
  // parent-directory path each give 404, and each is logged.
  for (const char* missing : {"/apps/", "/STATE", "/nothing.js", "/assets", "/../config/default.yml"}) {
    const auto r = run(pool_, server_.handle_request(missing));
    EXPECT_EQ(r.status, 404u) << missing;
    EXPECT_EQ(r.body, "Not Found");
    EXPECT_FALSE(r.content_type);
    EXPECT_TRUE(logs.contains(std::string("ERROR: File not found: ") + missing)) << missing;
  }
}

TEST_F(WebServerTest, AppsFailWhenTheEngineCannotBeReached) {
  testing::LogCapture logs;
  ::setenv("DOCKER_HOST", ("unix://" + (dir_ / "no-such.sock").string()).c_str(), 1);
  const auto r = run(pool_, server_.handle_request("/apps"));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "Failed to fetch app info");
  EXPECT_FALSE(r.content_type);
  bool logged = false;
  for (const auto& m : logs.messages()) logged = logged || m.starts_with("ERROR: Failed to connect to Docker: ");
  EXPECT_TRUE(logged);
}

// Uses the real engine when one answers; the fixture image comes from scripts/start-services.sh.
TEST_F(WebServerTest, AppsListsLabelledRunningContainers) {
  const auto ping = platform::run_command("docker", {"image", "inspect", "tavrilo-test/busybox:latest"});
  // Skipped unless the docker command works and the fixture image is present.
  if (!ping || ping->exit_code != 0) GTEST_SKIP() << "no Docker engine with the test image (scripts/start-services.sh)";

  // The per-process tag keeps container names from colliding between test programs that run at the
  // same time.
  const std::string prefix = "tavrilo-web-test-" + velmora::testing::process_tag();
  auto docker_run = [&](const std::string& name, std::vector<std::string> labels) {
    std::vector<std::string> args = {"run", "-d", "--name", prefix + name};
    for (auto& l : labels) {
      args.push_back("--label");
      args.push_back(l);
    }
    // The sleep keeps each container running through the request.
    args.insert(args.end(), {"tavrilo-test/busybox:latest", "sleep", "60"});
    const auto r = platform::run_command("docker", args);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().message);
  };
  docker_run("-full", {"tvx.app.appUrl=http://dev:3000", "tvx.app.isVisible=true", "tvx.app.appName=Grafana",
                       "tvx.app.appIcon=http://dev/icon.png"});
  docker_run("-hidden", {"tvx.app.appUrl=http://dev:81", "tvx.app.isVisible=false"});
  docker_run("-plain", {"other=1"});

  // device_name is read from the config at request time, so it is written just before the request.
  write_config("agent_id: a\nagent_secret: b\ndevice_name: Line 4\n");
  testing::LogCapture logs;
  const auto r = run(pool_, server_.handle_request("/apps"));
  // Containers are removed before any assertion so that a failed ASSERT does not leave them
  // behind.
  for (const char* n : {"-full", "-hidden", "-plain"}) (void)platform::run_command("docker", {"rm", "-f", prefix + n});

  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  const auto answer = nlohmann::json::parse(r.body);
  EXPECT_EQ(answer["apps"]["deviceName"], "Line 4");
  const auto& list = answer["apps"]["list"];
  auto find = [&](const std::string& url) {
    for (const auto& a : list)
      if (a["appUrl"] == url) return a;
    // When no entry matches, the lookup returns a null value, whose dump() is "null".
    return nlohmann::json();
  };
  EXPECT_EQ(find("http://dev:3000").dump(),
            R"({"appIcon":"http://dev/icon.png","appUrl":"http://dev:3000","isVisible":true,"name":"Grafana"})");
  EXPECT_EQ(find("http://dev:81").dump(),
            R"({"appIcon":"none","appUrl":"http://dev:81","isVisible":false,"name":"Unnamed"})");
  // The container with no app labels is skipped, and its labels appear in the log line.
  EXPECT_TRUE(logs.contains(R"(ERROR: Container skipped due to missing required labels: {"other": "1"})"));
  // Position 1, just after the opening brace, checks that "apps" comes first and "deviceName"
  // first inside it.
  EXPECT_EQ(r.body.find("\"apps\":{\"deviceName\""), 1u);

  write_config("agent_id: a\nagent_secret: b\n");
  const auto r2 = run(pool_, server_.handle_request("/apps"));
  // Without device_name the answer falls back to "Tavrilo".
  EXPECT_EQ(nlohmann::json::parse(r2.body)["apps"]["deviceName"], "Tavrilo");
}

TEST_F(WebServerTest, ServesOverHttpWithAnyMethod) {
  auto shared = std::make_shared<WebServer>("127.0.0.1", 0, mode_);
  asio::co_spawn(pool_, WebServer::start(shared), asio::detached);
  // Polls for up to 200 × 5 ms = 1 s for the listener to report its port.
  for (int i = 0; i < 200 && shared->bound_port() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_NE(shared->bound_port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(shared->bound_port());

  platform::HttpClient client;
  auto get = run(pool_, client.send({.method = "GET", .url = base + "/state"}));
  ASSERT_TRUE(get) << get.error().message;
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, R"({"state":"offline"})");
  // Because content_type was empty, no Content-Type header is sent over the wire either.
  EXPECT_FALSE(get->header("Content-Type"));

  // A POST with a body gets the same answer as a GET, since the method does not change routing.
  auto post = run(pool_, client.send({.method = "POST", .url = base + "/state", .body = "x"}));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, R"({"state":"offline"})");

  auto missing = run(pool_, client.send({.method = "GET", .url = base + "/nope"}));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "Not Found");
}

TEST_F(WebServerTest, ATakenPortEndsTheServerWithAnErrorLine) {
  asio::io_context io;
  // Holds the port for the rest of the test so that the server's bind to it fails.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  testing::LogCapture logs;
  auto shared = std::make_shared<WebServer>("127.0.0.1", port, mode_);
  // start returns once it has logged the error instead of throwing, so run() comes back.
  run(pool_, WebServer::start(shared));
  bool logged = false;
  for (const auto& m : logs.messages()) logged = logged || m.starts_with("ERROR: Web server error: ");
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace velmora::web_server
