// The built agent started as a user would, in a temporary working directory, against the fake
// cloud. The login is refused so the agent stays autonomous and touches nothing on the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/cloud/cloud_support.hpp"
#include "tests/fakes/fake_cloud.hpp"
#include "tests/fakes/test_pki.hpp"
#include "tests/support/free_port.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::cloud_test::read_file;
using velmora::cloud_test::TempDir;
using velmora::cloud_test::write_file;

// Resolves to TAVRILO_BUILD_DIR/src/agent, or to ../src/agent relative to the test's working
// directory when the variable is unset.
fs::path agent_binary() {
  const char* build = std::getenv("TAVRILO_BUILD_DIR");
  return fs::path(build ? build : "..") / "src" / "agent";
}

// Each test gets its own temporary directory holding the agent's config, its stderr capture and a
// Unix socket named engine.sock; TearDown reaps whatever agent process is still recorded in pid_.
class AgentStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)velmora::fakes::test_pki();  // the agent trusts the test CA through SSL_CERT_FILE
    cloud_.set_answer("POST", "/agent/authenticate", velmora::fakes::CloudAnswer::json(R"({"message":"no"})", 401));
    // The port reaches the agent only through config/default.yml, which it finds relative to its
    // working directory, because the child changes into dir_ before exec.
    port_ = velmora::testing::free_tcp_port();
    write_file(dir_ / "config/default.yml",
               "agent_id: agent-e2e\nagent_secret: e2e-secret\nhttp_port: " + std::to_string(port_) + "\n");
    // The engine socket only has to exist for the start-up; nothing here needs answers from it.
    engine_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir_ / "engine.sock").string();
    // At most sizeof sun_path - 1 bytes are copied, so the last byte keeps the zero from addr{}
    // and the path stays terminated.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // The socket listens but nothing ever accepts on it, so connections from the agent just wait
    // in the backlog of 8.
    ASSERT_EQ(::bind(engine_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(engine_, 8);
  }
  // pid_ is -1 once a wait has already reaped the agent, so only a still-running or unreaped child
  // is killed here.
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(engine_);
  }

  void start(const std::string& docker_host) {
    const std::string bin = agent_binary().string();
    const std::string err = (dir_ / "stderr").string();
    // Built before fork so the child only copies strings; putenv keeps the pointer it is given,
    // hence strdup.
    const std::vector<std::string> env = {
        "TAVRILO_CLOUD_API_BASE=" + cloud_.base_url(), "TAVRILO_COMMAND_GATEWAY_BASE=wss://127.0.0.1:1",
        "TAVRILO_BROKER_CONSUMER_BASE=wss://127.0.0.1:1", "TAVRILO_BROKER_PRODUCER_BASE=wss://127.0.0.1:1",
        "DOCKER_HOST=" + docker_host};
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child's stderr goes to dir_/stderr, which log() reads back as a whole on each call.
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      // Exit code 126 marks a failed chdir and 127 a failed exec, so the two show apart in the
      // status.
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
      ::unsetenv("LOG_FILTER_LEVEL");
      for (const auto& e : env) ::putenv(::strdup(e.c_str()));
      ::execl(bin.c_str(), bin.c_str(), "start", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  std::string log() { return read_file(dir_ / "stderr"); }

  // Waits for `text` in the agent's log, or for the agent to end.
  bool wait_for(const std::string& text) {
    // Polls every 20 ms for up to 30 s and returns false on time-out while the agent still runs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (log().find(text) != std::string::npos) return true;
      // On exit the log is read once more, since the text may have been written just before the
      // process ended; status_ keeps the exit status for the test.
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return log().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool wait_for_exit() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir dir_;
  velmora::fakes::FakeCloud cloud_;
  int port_ = 0;
  int engine_ = -1;
  pid_t pid_ = -1;
  int status_ = 0;
};

// Offsets of first occurrences in the log fix the order: parameter line, then the channel manager
// error, then the version line; the secret from the config must never appear.
TEST_F(AgentStartup, VersionLineFollowsTheCommandAndControlInitialisation) {
  start("unix://" + (dir_ / "engine.sock").string());
  ASSERT_TRUE(wait_for("Agent version 1.0.24")) << log();
  const std::string text = log();
  const auto parameter = text.find("INFO: Parameter 'c2c_reconnect_time' set to 4 seconds");
  // No grants can be had from the fake cloud, so the channel manager reports its failure.
  const auto channels = text.find("ERROR: Failed to initialize channel manager: ");
  const auto version = text.find("INFO: Agent version 1.0.24");
  ASSERT_NE(parameter, std::string::npos) << text;
  ASSERT_NE(channels, std::string::npos) << text;
  EXPECT_LT(parameter, channels);
  EXPECT_LT(channels, version);
  EXPECT_EQ(text.find("e2e-secret"), std::string::npos);
}

TEST_F(AgentStartup, WithoutAnEngineSocketItEndsBeforeCommandAndControl) {
  start("unix://" + (dir_ / "no-such.sock").string());
  ASSERT_TRUE(wait_for_exit()) << log();
  // A death by signal makes WIFEXITED false, so a crash fails this check as well as a zero exit.
  EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) != 0) << status_;
  const std::string text = log();
  EXPECT_NE(text.find("ERROR: Could not connect to the Docker engine: "), std::string::npos) << text;
  // The absent parameter line shows the agent ended before command and control was set up.
  EXPECT_EQ(text.find("c2c_reconnect_time"), std::string::npos) << text;
}

}  // namespace
