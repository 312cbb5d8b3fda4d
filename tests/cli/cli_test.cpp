// Runs the built agent binary as a user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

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

// Runs the agent in `cwd` with the given arguments and extra environment; the agent is
// expected to end by itself.
AgentRun run_agent(const fs::path& cwd, std::vector<std::string> args, std::vector<std::string> env = {}) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  const std::string bin = agent_binary().string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::unsetenv("LOG_FILTER_LEVEL");
    // The engine client only needs its socket path to exist; these runs end on the
    // configuration before any engine call, with or without a running engine.
    const std::string fake_socket = (cwd / "docker.sock").string();
    ::close(::open(fake_socket.c_str(), O_CREAT | O_WRONLY, 0600));
    ::setenv("DOCKER_HOST", ("unix://" + fake_socket).c_str(), 1);
    for (auto& e : env) ::putenv(e.data());
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  AgentRun r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, 30000) <= 0) break;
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

TEST_F(AgentCli, HelpListsTheCommandsWithAliases) {
  const AgentRun r = run_agent(dir_, {"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* text : {"Tavrilo Agent", "Remote management agent for the Tavrilo service", "start, s",
                           "Starts the agent", "version, v", "Returns the current version"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

}  // namespace
