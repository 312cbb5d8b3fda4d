// The local page in a real browser: the agent's web server runs here, headless Chromium
// (driven by page_checks.js through playwright-core) loads the page, and apps are containers
// labelled on the local engine. Installed by `scripts/install-deps.sh --browser`.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "web_server.hpp"
#include "tests/support/process_tag.hpp"

namespace velmora::web_server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// What the checks need, or why they cannot run here.
std::string missing_tools() {
  const std::string browser = env_or("TAVRILO_CHROMIUM", "/usr/bin/chromium");
  if (::access(browser.c_str(), X_OK) != 0) {
    return "Chromium is not installed at " + browser + " (bash scripts/install-deps.sh --browser)";
  }
  const auto node = platform::run_command("node", {"--version"});
  if (!node || !node->success()) return "Node.js is not installed (bash scripts/install-deps.sh --browser)";
  const std::string modules = env_or("TAVRILO_BROWSER_MODULES", "/opt/tavrilo-deps/browser/node_modules");
  if (!fs::exists(fs::path(modules) / "playwright-core" / "package.json")) {
    return "playwright-core is not installed in " + modules + " (bash scripts/install-deps.sh --browser)";
  }
  return "";
}

bool engine_with_test_image() {
  const auto r = platform::run_command("docker", {"image", "inspect", "tavrilo-test/busybox:latest"});
  return r && r->success();
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = missing_tools(); !why.empty()) {
      // CI's browser run installs them: there a missing tool is a failure, not a skip.
      if (std::getenv("TAVRILO_REQUIRE_BROWSER")) GTEST_FAIL() << why;
      GTEST_SKIP() << why;
    }
    old_cwd_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "tavrilo-page-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / "default.yml") << "agent_id: a\nagent_secret: b\ndevice_name: Test bench\n";
    fs::current_path(dir_);
    server_ = std::make_shared<WebServer>("127.0.0.1", 0, mode_);
    asio::co_spawn(pool_, WebServer::start(server_), asio::detached);
    for (int i = 0; i < 400 && server_->bound_port() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_NE(server_->bound_port(), 0);
    shots_ = fs::path(env_or("TAVRILO_BUILD_DIR", ".")) / "tests" / "browser" / "screenshots";
    fs::create_directories(shots_);
  }
  void TearDown() override {
    if (!dir_.empty()) {
      fs::current_path(old_cwd_);
      fs::remove_all(dir_);
    }
    // The checks remove their containers; this catches a run that was cut short.
    const auto left = platform::run_command("docker", {"ps", "-aq", "--filter", "name=^/" + prefix_ + "-"});
    if (left && left->success() && !left->out.empty()) {
      std::vector<std::string> args = {"rm", "-f"};
      std::istringstream ids(left->out);
      for (std::string id; ids >> id;) args.push_back(id);
      (void)platform::run_command("docker", args);
    }
  }

  // Runs one scenario of page_checks.js; its output names every failed check.
  void run_scenario(const std::string& scenario) {
    platform::ProcessOptions options;
    options.env = {
        {"TAVRILO_PAGE_URL", "http://127.0.0.1:" + std::to_string(server_->bound_port())},
        {"TAVRILO_SHOTS", shots_.string()},
        {"TAVRILO_CONTAINER_PREFIX", prefix_},
        {"NODE_PATH", env_or("TAVRILO_BROWSER_MODULES", "/opt/tavrilo-deps/browser/node_modules")},
    };
    const std::string script = env_or("TAVRILO_SOURCE_DIR", ".") + "/tests/browser/page_checks.js";
    const auto r = platform::run_command("node", {script, scenario}, options);
    ASSERT_TRUE(r) << r.error().message;
    std::cout << r->err;  // progress, with times
    EXPECT_TRUE(r->success()) << r->out;
  }

  void needs_engine() {
    if (!engine_with_test_image()) GTEST_SKIP() << "no Docker engine with the test image (scripts/start-services.sh)";
  }

  asio::thread_pool pool_{4};
  parts::cc::SharedConnectionMode mode_ = parts::cc::make_connection_mode();
  std::shared_ptr<WebServer> server_;
  fs::path dir_, old_cwd_, shots_;
  const std::string prefix_ = "tavrilo-browser-" + velmora::testing::process_tag();
};

TEST_F(PageTest, FirstPaintWithoutInternet) { run_scenario("first-paint"); }

TEST_F(PageTest, TilesFitEveryWidthAndSwipeOpensRecentApps) { run_scenario("layout"); }

TEST_F(PageTest, OnlyWebAddressesAreOpened) {
  needs_engine();
  run_scenario("addresses");
}

TEST_F(PageTest, AppOpenedFromRecentAppsComesToTheFront) {
  needs_engine();
  run_scenario("recent");
}

TEST_F(PageTest, UnnamedAppsKeepTheirNumbers) {
  needs_engine();
  run_scenario("names");
}

TEST_F(PageTest, SearchAndPagingPast24) {
  needs_engine();
  run_scenario("paging");
}

TEST_F(PageTest, UnreachableDeviceIsSaidSo) { run_scenario("unreachable"); }

TEST_F(PageTest, PollsKeepKeyboardFocus) { run_scenario("focus"); }

}  // namespace
}  // namespace velmora::web_server
