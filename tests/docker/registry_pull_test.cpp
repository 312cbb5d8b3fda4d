// Authenticated pulls end to end: a local registry with htpasswd authentication, the real
// engine, and both the engine-client pull and the raw pull written on the engine's socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "parts/deploy/docker.hpp"
#include "tests/docker/real_engine.hpp"
#include "tests/docker/run_coro.hpp"
#include "tests/support/local_registry.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_tag.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::parts::deploy::DockerManager;
using velmora::parts::deploy::RegistryCredentials;
using velmora::testing::run_coro;
using velmora::testing::shell;

namespace {

// The login the registry of RegistryPullTest is started with; the tests that pass it expect the
// pull to succeed.
constexpr const char* kUser = "tavrilo";
constexpr const char* kPassword = "s3cret-pw";

// One local registry with a login serves the whole suite through the static members, while each
// test gets its own DockerManager and starts with the image removed from the engine.
class RegistryPullTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A returned reason means the registry could not start; it is kept in skip_reason_ so every
    // test skips with it instead of failing.
    if (auto why = velmora::testing::start_local_registry(registry_, "tavrilo/busybox:1",
                                                          velmora::testing::LocalRegistry::Login{kUser, kPassword})) {
      skip_reason_ = *why;
      return;
    }
    shell("docker rmi " + reference() + " >/dev/null");
  }

  // Ends the registry once every test of the suite has run.
  static void TearDownTestSuite() { registry_.reset(); }

  void SetUp() override {
    // A skip in SetUp means the test body does not run.
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ::unsetenv("DOCKER_HOST");
    // Each test starts without the image, so image_present() afterwards shows only this test's
    // pull; an error for an absent image is silenced.
    shell("docker rmi " + reference() + " >/dev/null 2>&1");
    auto m = DockerManager::connect_with_local_defaults();
    // A fatal failure here stops the test before its body uses manager_.
    ASSERT_TRUE(m.ok());
    manager_.emplace(std::move(*m));
  }

  static std::string registry() { return registry_->host(); }
  static std::string reference() { return registry_->reference(); }
  // Exit status 0 from docker image inspect means the engine holds the reference.
  static bool image_present() { return shell("docker image inspect " + reference() + " >/dev/null 2>&1") == 0; }

  static inline std::string skip_reason_;
  static inline std::optional<velmora::testing::LocalRegistry> registry_;
  std::optional<DockerManager> manager_;
};

TEST_F(RegistryPullTest, RawPullWithRightCredentialsGetsTheImage) {
  velmora::testing::LogCapture logs;
  // serveraddress is the registry's host, the same one the reference names.
  RegistryCredentials creds{.username = kUser, .password = kPassword, .serveraddress = registry()};
  auto r = run_coro(manager_->pull_image_reference(reference(), creds));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(image_present());
  // Exactly two INFO lines are expected, so any extra line logged during the pull fails the test.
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
    // Each failure is labelled with the case's name, since both cases run in one test.
    SCOPED_TRACE(c.name);
    velmora::testing::LogCapture logs;
    auto r = run_coro(manager_->pull_image_reference(reference(), c.creds));
    ASSERT_FALSE(r.ok());
    // The engine's own message is passed on, and it must contain "unauthorized".
    EXPECT_NE(r.error().message.find("unauthorized"), std::string::npos) << r.error().message;
    EXPECT_FALSE(image_present());
    const auto msgs = logs.messages();
    ASSERT_EQ(msgs.size(), 2u);
    // rfind with position 0 returns 0 only if the message starts with the given text, which makes
    // this a prefix check.
    EXPECT_EQ(msgs[1].rfind("ERROR: Failed to pull image: " + reference() + ". ", 0), 0u) << msgs[1];
    // In the unknown-user case the correct password is sent, so this shows that a real password
    // never appears in any captured line.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos);
  }
}

TEST_F(RegistryPullTest, EngineClientPullsWithAndWithoutCredentials) {
  velmora::testing::LogCapture logs;
  // The registry requires a login, so the anonymous pull must fail, and with Kind::Server.
  auto anonymous = run_coro(manager_->pull_image_reference_anonymously(reference()));
  ASSERT_FALSE(anonymous.ok());
  EXPECT_EQ(anonymous.error().kind, velmora::platform::DockerError::Kind::Server);

  // Clears the anonymous attempt's lines so only the second pull's messages are compared.
  logs.clear();
  // The name and the registry prefix (with its trailing slash) are passed separately, and the log
  // lines show the name without the prefix.
  auto r = run_coro(manager_->pull_image("tavrilo/busybox:1", registry() + "/", kUser, kPassword));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(image_present());
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"INFO: Attempting to pull image: tavrilo/busybox:1",
                                                       "INFO: Successfully pulled image: tavrilo/busybox:1"}));
}

// The port's colon in "reg:5000/app" is not taken for a tag, so ":latest" is added; references
// with a tag or digest come back unchanged.
TEST(ImageReferences, ANameWithoutTagOrDigestGetsLatest) {
  const std::pair<std::string, std::string> cases[] = {
      {"busybox", "busybox:latest"},
      {"team/app", "team/app:latest"},
      {"reg:5000/team/app", "reg:5000/team/app:latest"},
      {"reg:5000/app", "reg:5000/app:latest"},
      {"busybox:1.36", "busybox:1.36"},
      {"reg:5000/team/app:v2", "reg:5000/team/app:v2"},
      {"app@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "app@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"reg:5000/app:v1@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "reg:5000/app:v1@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(velmora::parts::deploy::docker::with_default_tag(reference), expected) << reference;
  }
}

// A registry that holds several tags of one name, anonymously readable.
class TaglessPullTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This registry is started without a login, so anyone can read it, and it holds only v1 at
    // first.
    if (auto why = velmora::testing::start_local_registry(registry_, name() + ":v1")) {
      skip_reason_ = *why;
      return;
    }
    // A failed push of v2 skips every test of the suite.
    if (!push("v2")) skip_reason_ = "could not push a second tag into the local registry";
  }
  static void TearDownTestSuite() {
    // Local tags are removed only if the registry is still there, since tagless() reads its host.
    if (registry_ && !registry_->unavailable()) {
      for (const char* tag : {"v2", "latest"}) shell("docker rmi " + tagless() + ":" + tag + " >/dev/null 2>&1");
    }
    registry_.reset();
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    auto m = DockerManager::connect_with_local_defaults();
    ASSERT_TRUE(m.ok());
    manager_.emplace(std::move(*m));
  }

  static std::string name() { return "tavrilo/tags-" + velmora::testing::process_tag(); }
  static std::string tagless() { return registry_->host() + "/" + name(); }
  // The && stops before the push if tagging fails; the exit status of the whole command decides
  // the result.
  static bool push(const std::string& tag) {
    return shell("docker tag " + std::string(velmora::testing::kTestImage) + " " + tagless() + ":" + tag +
                 " && docker push " + tagless() + ":" + tag + " >/dev/null") == 0;
  }
  // The tags of the name held by the engine, after forgetting them all.
  static void forget_local_tags() {
    // Removes all three tags locally; errors for tags the engine does not hold are silenced.
    for (const char* tag : {"v1", "v2", "latest"}) shell("docker rmi " + tagless() + ":" + tag + " >/dev/null 2>&1");
  }
  static std::vector<std::string> local_tags() {
    std::vector<std::string> out;
    // Tags are checked in a fixed order, so the result can be compared with a literal vector.
    for (const char* tag : {"v1", "v2", "latest"}) {
      if (shell("docker image inspect " + tagless() + ":" + tag + " >/dev/null 2>&1") == 0) out.push_back(tag);
    }
    return out;
  }

  static inline std::string skip_reason_;
  static inline std::optional<velmora::testing::LocalRegistry> registry_;
  std::optional<DockerManager> manager_;
};

// A name without a tag pulls only "latest", as the docker command line does, on each of the
// three pull paths; without a "latest" in the registry the pull fails and brings nothing.
TEST_F(TaglessPullTest, PullsOnlyLatest) {
  // The registry has no login, so these credentials are arbitrary.
  const RegistryCredentials creds{.username = "u", .password = "p", .serveraddress = registry_->host()};
  const std::pair<const char*, std::function<velmora::platform::DockerStatus()>> paths[] = {
      {"anonymous", [&] { return run_coro(manager_->pull_image_reference_anonymously(tagless())); }},
      {"registry prefix and name",
       [&] { return run_coro(manager_->pull_image(name(), registry_->host() + "/", "u", "p")); }},
      {"with credentials", [&] { return run_coro(manager_->pull_image_reference(tagless(), creds)); }},
  };
  // The pass without "latest" must come first, because the push of "latest" cannot be undone
  // within the suite.
  for (const bool with_latest : {false, true}) {
    if (with_latest) {
      ASSERT_TRUE(push("latest"));
    }
    for (const auto& [path, pull] : paths) {
      SCOPED_TRACE(std::string(path) + (with_latest ? ", latest in the registry" : ", no latest in the registry"));
      // Each path starts with none of the three tags held, so local_tags() shows only what this
      // pull brought.
      forget_local_tags();
      const auto result = pull();
      EXPECT_EQ(result.ok(), with_latest);
      // Without "latest", each pull fails and leaves {}; with it, each succeeds and leaves only
      // {"latest"}, not v1 or v2.
      EXPECT_EQ(local_tags(), with_latest ? std::vector<std::string>{"latest"} : std::vector<std::string>{});
    }
  }
}

}  // namespace
