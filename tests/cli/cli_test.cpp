// Runs the built agent binary as a user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_cloud.hpp"

namespace {

namespace fs = std::filesystem;

struct AgentRun {
  int status = -1;
  std::string out;
  std::string err;
};

fs::path agent_binary() {
  const char* build = std::getenv("TAVRILO_BUILD_DIR");
  return fs::path(build ? build : "..") / "src" / "agent";
}

// Root reads every file whatever its mode, so the permission cases run the agent as nobody.
constexpr uid_t kNobody = 65534;

// Starts the agent in `cwd` with the given arguments, extra environment and standard streams;
// gives its process id.
pid_t spawn_agent(const fs::path& cwd, std::vector<std::string> args, std::vector<std::string> env, int out_fd,
                  int err_fd, std::optional<uid_t> user) {
  const std::string bin = agent_binary().string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::unsetenv("LOG_FILTER_LEVEL");
    // The engine client only needs its socket path to exist; these runs end on the
    // configuration before any engine call, with or without a running engine.
    const std::string fake_socket = (cwd / "docker.sock").string();
    ::close(::open(fake_socket.c_str(), O_CREAT | O_WRONLY, 0600));
    ::setenv("DOCKER_HOST", ("unix://" + fake_socket).c_str(), 1);
    for (auto& e : env) ::putenv(e.data());
    if (user && ::geteuid() == 0 && (::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(125);
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// Runs the agent and collects its output; the agent is expected to end by itself, and is
// killed when its output stays open and silent for 30 s.
AgentRun run_agent(const fs::path& cwd, std::vector<std::string> args, std::vector<std::string> env = {},
                   std::optional<uid_t> user = std::nullopt) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  const pid_t pid = spawn_agent(cwd, std::move(args), std::move(env), out_pipe[1], err_pipe[1], user);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  AgentRun r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, 30000) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

class AgentCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavrilo-cli-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write_config(const std::string& text) {
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / "default.yml") << text;
  }
  fs::path dir_;
};

const std::regex kRecordPrefix(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z \[Tavrilo Agent\] )");

TEST_F(AgentCli, VersionPrintsThreeLinesWithoutAConfiguration) {
  for (const char* cmd : {"version", "v"}) {
    const AgentRun r = run_agent(dir_, {cmd});
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_EQ(r.out, "1.0.24\nvariant: base+cloudlink+terminal\ncapabilities: cloudlink,terminal\n") << cmd;
    EXPECT_EQ(r.err, "") << cmd;
  }
}

TEST_F(AgentCli, StartWithoutAConfigurationWritesOneFatalLine) {
  const std::vector<std::vector<std::string>> invocations = {{}, {"start"}, {"s"}, {"run"}};
  for (const auto& args : invocations) {
    const AgentRun r = run_agent(dir_, args);
    const std::string what = args.empty() ? "(no arguments)" : args[0];
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_TRUE(std::regex_search(r.err, kRecordPrefix)) << r.err;
    const std::string tail = "ERROR: Error: TVX-E10007 - The configuration YAML file is malformed or missing.\n";
    ASSERT_GE(r.err.size(), tail.size()) << what;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << what;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(AgentCli, MissingRequiredKeysAreFatalWithTheirCodes) {
  write_config("agent_secret: s\n");
  AgentRun r = run_agent(dir_, {"start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: Error: TVX-E10008 - The configuration YAML file is missing the agent ID key.\n"),
            std::string::npos)
      << r.err;

  write_config("agent_id: a\n");
  r = run_agent(dir_, {"start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: Error: TVX-E10009 - The configuration YAML file is missing the Agent secret key.\n"),
            std::string::npos)
      << r.err;
}

TEST_F(AgentCli, HelpAnywhereOnTheLinePrintsTheHelp) {
  // Without a configuration, anything that starts the agent would end with status 1.
  const std::vector<std::vector<std::string>> invocations = {
      {"--help"}, {"-h"}, {"start", "--help"}, {"s", "-h"}, {"version", "--help"}, {"run", "x", "-h"},
  };
  for (const auto& args : invocations) {
    std::string what;
    for (const auto& a : args) what += a + " ";
    const AgentRun r = run_agent(dir_, args);
    EXPECT_EQ(r.status, 0) << what << r.err;
    EXPECT_EQ(r.err, "") << what;
    for (const char* text : {"Tavrilo Agent", "Remote management agent for the Tavrilo service", "start, s",
                             "Starts the agent", "version, v", "Returns the current version"}) {
      EXPECT_NE(r.out.find(text), std::string::npos) << what << text << "\n" << r.out;
    }
  }
}

TEST_F(AgentCli, AConfigurationThatIsNoReadableMappingIsMalformedOrMissing) {
  const std::string tail = "ERROR: Error: TVX-E10007 - The configuration YAML file is malformed or missing.\n";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a directory", [](const fs::path& p) { fs::create_directories(p); }},
      {"an unreadable file",
       [](const fs::path& p) {
         std::ofstream(p) << "agent_id: a\nagent_secret: s\n";
         fs::permissions(p, fs::perms::owner_write);
       }},
      {"a list at the top", [](const fs::path& p) { std::ofstream(p) << "- agent_id: a\n- agent_secret: s\n"; }},
      // Opening a FIFO for reading waits for a writer: none ever comes.
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "config");
    fs::create_directories(dir_ / "config");
    c.make(dir_ / "config" / "default.yml");
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const AgentRun r = run_agent(dir_, {"start"}, {}, kNobody);
    EXPECT_EQ(r.status, 1) << c.name;
    ASSERT_GE(r.err.size(), tail.size()) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << c.name;
  }
}

// Two runs against the fake cloud: the agent keeps running and is stopped by the test.
class RunningAgent : public AgentCli {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    AgentCli::TearDown();
  }

  // Every broker address points at a closed port, so the links fail at once.
  std::vector<std::string> environment() const {
    std::vector<std::string> env = {"TAVRILO_CLOUD_API_BASE=" + cloud_.base_url()};
    for (const char* name : {"TAVRILO_COMMAND_GATEWAY_BASE", "TAVRILO_BROKER_CONSUMER_BASE",
                             "TAVRILO_BROKER_PRODUCER_BASE"}) {
      env.push_back(std::string(name) + "=wss://127.0.0.1:1");
    }
    return env;
  }

  // A login answer with the command link's and the Strelon tunnel's grants.
  static velmora::fakes::CloudAnswer grants() {
    return velmora::fakes::CloudAnswer::json(R"({"commandAndControlChannel":{"channel":"cc","token":"t"},)"
                                             R"("strelonTunnel":{"consumerToken":"c","producerToken":"p"}})");
  }

  // Whether the agent still runs; if it ended, how.
  std::string ended() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return "";
    pid_ = -1;
    return WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                               : "exit status " + std::to_string(WEXITSTATUS(status));
  }

  velmora::fakes::FakeCloud cloud_;
  pid_t pid_ = -1;
};

// Collects what the agent writes to a pipe, on a thread of its own, so that the agent never
// waits on a full pipe.
class OutputTail {
 public:
  explicit OutputTail(int fd) : fd_(fd), reader_([this] { read(); }) {}
  ~OutputTail() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  // Whether `text` has appeared within `timeout`.
  bool wait_for(const std::string& text, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(m_);
    return cv_.wait_until(lk, deadline, [&] { return text_.find(text) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lk(m_);
    return text_;
  }

 private:
  void read() {
    pollfd p{fd_, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lk(m_);
      text_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::string text_;
  std::thread reader_;
};

TEST_F(RunningAgent, AClosedStandardErrorDoesNotEndTheAgent) {
  write_config("agent_id: a\nagent_secret: s\n");
  // Standard error is a pipe nobody reads any more, as after "2>&1 >/dev/null | head -1".
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  ::close(err_pipe[0]);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = spawn_agent(dir_, {"start"}, environment(), null_fd, err_pipe[1], std::nullopt);
  ::close(err_pipe[1]);
  ::close(null_fd);
  // The agent writes its first log line before it first calls the cloud.
  EXPECT_TRUE(cloud_.wait_for_requests(1, std::chrono::seconds(20))) << ended();
  EXPECT_EQ(ended(), "");
}

// Once the agent runs, running out of descriptors fails only what needs one: each login says
// why in an ERROR line, and the agent logs in again once descriptors are free.
TEST_F(RunningAgent, RunningOutOfDescriptorsDoesNotEndTheAgent) {
  cloud_.set_answer("POST", "/agent/authenticate", grants());
  write_config("agent_id: a\nagent_secret: s\n");
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = spawn_agent(dir_, {"start"}, environment(), null_fd, err_pipe[1], std::nullopt);
  ::close(err_pipe[1]);
  ::close(null_fd);
  OutputTail log(err_pipe[0]);
  ASSERT_TRUE(cloud_.wait_for_requests(1, std::chrono::seconds(20), "POST", "/agent/authenticate")) << ended();

  rlimit saved{};
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &none, nullptr), 0);
  EXPECT_TRUE(
      log.wait_for("ERROR: Could not log in: TVX-E10007 - The configuration YAML file is malformed or "
                   "missing. (config/default.yml: Too many open files)",
                   std::chrono::seconds(20)))
      << ended() << "\n"
      << log.text();
  EXPECT_EQ(ended(), "") << log.text();

  const std::size_t before = cloud_.requests_to("POST", "/agent/authenticate").size();
  ASSERT_GT(pid_, 0);
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &saved, nullptr), 0);
  EXPECT_TRUE(cloud_.wait_for_requests(before + 1, std::chrono::seconds(20), "POST", "/agent/authenticate")) << ended();
  EXPECT_EQ(ended(), "") << log.text();
}

TEST_F(RunningAgent, AWritableConfigurationInAReadOnlyDirectoryKeepsTheNoiseKey) {
  cloud_.set_answer("POST", "/agent/authenticate", grants());
  write_config("agent_id: a\nagent_secret: s\n");
  fs::permissions(dir_ / "config" / "default.yml", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                                                         fs::perms::others_exec));
  fs::permissions(dir_ / "config", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The agent runs as nobody, who cannot read the test CA where it is.
  const fs::path ca = dir_ / "ca.pem";
  fs::copy_file(std::getenv("SSL_CERT_FILE"), ca);
  fs::permissions(ca, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto env = environment();
  env.push_back("SSL_CERT_FILE=" + ca.string());
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = spawn_agent(dir_, {"start"}, env, null_fd, null_fd, kNobody);
  ::close(null_fd);
  // Online, the mode checker, the command link and both tunnels log in one after another.
  ASSERT_TRUE(cloud_.wait_for_requests(3, std::chrono::seconds(20), "POST", "/agent/authenticate")) << ended();
  std::set<std::string> keys;
  for (const auto& r : cloud_.requests_to("POST", "/agent/authenticate")) {
    keys.insert(nlohmann::json::parse(r.body).value("noisePublicKey", ""));
  }
  ASSERT_EQ(keys.size(), 1u);
  std::ifstream in(dir_ / "config" / "default.yml");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(*keys.begin()), std::string::npos) << text.str();
  EXPECT_FALSE(keys.begin()->empty());
}

}  // namespace
