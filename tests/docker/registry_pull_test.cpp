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

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class RegistryPullTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("DOCKER_HOST");
    if (auto why = velmora::testing::real_engine_unavailable()) {
      skip_reason_ = *why;
      return;
    }
    if (shell("command -v docker-registry >/dev/null && command -v htpasswd >/dev/null") != 0) {
      skip_reason_ = "docker-registry or htpasswd (apache2-utils) is not installed";
      return;
    }
    dir_ = fs::temp_directory_path() / ("tavrilo-registry-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    port_ = free_port();
    if (shell("htpasswd -Bbc '" + (dir_ / "htpasswd").string() + "' " + kUser + " " + kPassword + " 2>/dev/null") !=
        0) {
      skip_reason_ = "htpasswd failed";
      return;
    }
    std::ofstream(dir_ / "config.yml") << "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n"
                                       << "    rootdirectory: " << (dir_ / "data").string() << "\nhttp:\n"
                                       << "  addr: 127.0.0.1:" << port_ << "\nauth:\n  htpasswd:\n"
                                       << "    realm: tavrilo-test\n    path: " << (dir_ / "htpasswd").string() << "\n";
    registry_pid_ = ::fork();
    if (registry_pid_ == 0) {
      const std::string log = (dir_ / "registry.log").string();
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      const std::string config = (dir_ / "config.yml").string();
      ::execlp("docker-registry", "docker-registry", "serve", config.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !port_open(port_); ++i) std::this_thread::sleep_for(25ms);
    if (!port_open(port_)) {
      skip_reason_ = "the local registry did not start (see " + (dir_ / "registry.log").string() + ")";
      return;
    }
    // Push the test image with a login of its own, kept apart from the user's docker config.
    const std::string env = "DOCKER_CONFIG='" + (dir_ / "cli").string() + "' ";
    const std::string ref = reference();
    if (shell("docker tag " + std::string(velmora::testing::kTestImage) + " " + ref) != 0 ||
        shell("echo " + std::string(kPassword) + " | " + env + "docker login 127.0.0.1:" + std::to_string(port_) +
              " -u " + kUser + " --password-stdin >/dev/null 2>&1") != 0 ||
        shell(env + "docker push " + ref + " >/dev/null") != 0) {
      skip_reason_ = "could not push the test image into the local registry";
      return;
    }
    shell("docker rmi " + ref + " >/dev/null");
  }

  static void TearDownTestSuite() {
    if (!dir_.empty()) shell("docker rmi " + reference() + " >/dev/null 2>&1");
    if (registry_pid_ > 0) {
      ::kill(registry_pid_, SIGTERM);
      ::waitpid(registry_pid_, nullptr, 0);
      registry_pid_ = -1;
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ::unsetenv("DOCKER_HOST");
    shell("docker rmi " + reference() + " >/dev/null 2>&1");
    auto m = DockerManager::connect_with_local_defaults();
    ASSERT_TRUE(m.ok());
    manager_.emplace(std::move(*m));
  }

  static std::string registry() { return "127.0.0.1:" + std::to_string(port_); }
  static std::string reference() { return registry() + "/tavrilo/busybox:1"; }
  static bool image_present() { return shell("docker image inspect " + reference() + " >/dev/null 2>&1") == 0; }

  static inline std::string skip_reason_;
  static inline fs::path dir_;
  static inline int port_ = 0;
  static inline pid_t registry_pid_ = -1;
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
