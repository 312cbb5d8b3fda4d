// Authenticated pulls end to end: a local registry with htpasswd authentication, the real
// engine, and both the engine-client pull and the raw pull written on the engine's socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "parts/deploy/docker.hpp"
#include "tests/docker/real_engine.hpp"
#include "tests/docker/run_coro.hpp"
#include "tests/support/local_registry.hpp"
#include "tests/support/log_capture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::parts::deploy::DockerManager;
using velmora::parts::deploy::RegistryCredentials;
using velmora::testing::run_coro;
using velmora::testing::shell;

namespace {

constexpr const char* kUser = "tavrilo";
constexpr const char* kPassword = "s3cret-pw";

class RegistryPullTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("DOCKER_HOST");
    if (auto why = velmora::testing::real_engine_unavailable()) {
      skip_reason_ = *why;
      return;
    }
    registry_.emplace("tavrilo/busybox:1", velmora::testing::LocalRegistry::Login{kUser, kPassword});
    if (registry_->unavailable()) {
      skip_reason_ = *registry_->unavailable();
      return;
    }
    shell("docker rmi " + reference() + " >/dev/null");
  }

  static void TearDownTestSuite() { registry_.reset(); }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ::unsetenv("DOCKER_HOST");
    shell("docker rmi " + reference() + " >/dev/null 2>&1");
    auto m = DockerManager::connect_with_local_defaults();
    ASSERT_TRUE(m.ok());
    manager_.emplace(std::move(*m));
  }

  static std::string registry() { return registry_->host(); }
  static std::string reference() { return registry_->reference(); }
  static bool image_present() { return shell("docker image inspect " + reference() + " >/dev/null 2>&1") == 0; }

  static inline std::string skip_reason_;
  static inline std::optional<velmora::testing::LocalRegistry> registry_;
  std::optional<DockerManager> manager_;
};

TEST_F(RegistryPullTest, RawPullWithRightCredentialsGetsTheImage) {
  velmora::testing::LogCapture logs;
  RegistryCredentials creds{.username = kUser, .password = kPassword, .serveraddress = registry()};
  auto r = run_coro(manager_->pull_image_reference(reference(), creds));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(image_present());
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"INFO: Attempting to pull image: " + reference(),
                                                       "INFO: Successfully pulled image: " + reference()}));
}

TEST_F(RegistryPullTest, WrongCredentialsFailWithTheEnginesMessage) {
  struct Case {
    const char* name;
    RegistryCredentials creds;
  };
  const Case cases[] = {
      {"wrong password", {.username = kUser, .password = "wrong", .serveraddress = registry()}},
      {"unknown user", {.username = "mallory", .password = kPassword, .serveraddress = registry()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::LogCapture logs;
    auto r = run_coro(manager_->pull_image_reference(reference(), c.creds));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("unauthorized"), std::string::npos) << r.error().message;
    EXPECT_FALSE(image_present());
    const auto msgs = logs.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].rfind("ERROR: Failed to pull image: " + reference() + ". ", 0), 0u) << msgs[1];
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos);
  }
}

TEST_F(RegistryPullTest, EngineClientPullsWithAndWithoutCredentials) {
  velmora::testing::LogCapture logs;
  auto anonymous = run_coro(manager_->pull_image_reference_anonymously(reference()));
  ASSERT_FALSE(anonymous.ok());
  EXPECT_EQ(anonymous.error().kind, velmora::platform::DockerError::Kind::Server);

  logs.clear();
  auto r = run_coro(manager_->pull_image("tavrilo/busybox:1", registry() + "/", kUser, kPassword));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(image_present());
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"INFO: Attempting to pull image: tavrilo/busybox:1",
                                                       "INFO: Successfully pulled image: tavrilo/busybox:1"}));
}

}  // namespace
