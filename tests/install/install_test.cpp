// `cmake --install` of this build into a staging root (DESTDIR): the layout the self-update and
// the system service rely on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "parts/cc/program_control.hpp"
#include "platform/process.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A systemd unit file as section -> key -> values (a key may be given more than once, and a
// value may list several space-separated items, as After= does).
using Unit = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

Unit parse_unit(const std::string& text) {
  Unit unit;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    unit[section][line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return unit;
}

// Every space-separated item given to a key.
std::set<std::string> items(const Unit& unit, const std::string& section, const std::string& key) {
  std::set<std::string> out;
  const auto s = unit.find(section);
  if (s == unit.end()) return out;
  const auto k = s->second.find(key);
  if (k == s->second.end()) return out;
  for (const auto& value : k->second) {
    std::istringstream words(value);
    for (std::string w; words >> w;) out.insert(w);
  }
  return out;
}

// The one value of a key ("" when absent or given more than once).
std::string single(const Unit& unit, const std::string& section, const std::string& key) {
  const auto s = unit.find(section);
  if (s == unit.end()) return "";
  const auto k = s->second.find(key);
  return k == s->second.end() || k->second.size() != 1 ? "" : k->second.front();
}

// What the self-update script takes as given: the executable it replaces and the service it
// restarts.
std::string updater_setting(const std::regex& pattern) {
  const std::string script = parts::cc::program_control::render_auto_update_script("https://updates.test");
  std::smatch m;
  return std::regex_search(script, m, pattern) ? m[1].str() : "";
}

// The first group of the first match of `pattern` in what `readelf OPTION -W FILE` prints ("" when
// nothing matches).
std::string readelf(const std::string& option, const fs::path& file, const std::regex& pattern) {
  const auto out = platform::run_command("readelf", {option, "-W", file.string()});
  if (!out.ok()) return "readelf failed: " + out.error().message;
  std::smatch m;
  return std::regex_search(out->out, m, pattern) ? m[1].str() : "";
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavrilo-install-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(root_); }

  void install() {
    platform::ProcessOptions options;
    options.env = {{"DESTDIR", root_.string()}};
    const auto out = platform::run_command(TAVRILO_CMAKE_COMMAND, {"--install", TAVRILO_BUILD_DIR_PATH}, options);
    ASSERT_TRUE(out.ok()) << out.error().message;
    ASSERT_TRUE(out->success()) << out->out << out->err;
  }

  // Every file and directory below the staging root, as absolute paths of the target system.
  std::set<std::string> tree() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      out.insert("/" + fs::relative(e.path(), root_).string());
    }
    return out;
  }

  fs::path staged(const std::string& target_path) const { return root_ / fs::path(target_path).relative_path(); }

  fs::path root_;
};

TEST_F(Install, LaysOutTheAgentItsConfigurationDirectoryAndItsService) {
  install();
  const std::string agent = updater_setting(std::regex("\nAGENT_PATH=\"([^\"]+)\""));
  const std::string service = updater_setting(std::regex("\nif ! service ([a-z-]+) restart "));
  ASSERT_EQ(agent, "/opt/tavrilo/agent/agent");
  ASSERT_EQ(service, "tavrilo");
  const std::string unit_path = "/etc/systemd/system/" + service + ".service";

  // Nothing else is installed (no tests, fakes or libraries).
  EXPECT_EQ(tree(), (std::set<std::string>{"/etc", "/etc/systemd", "/etc/systemd/system", unit_path, "/opt",
                                           "/opt/tavrilo", "/opt/tavrilo/agent", agent, "/opt/tavrilo/agent/config"}));

  // The executable the updater replaces is this build's agent, without the build tree's
  // library search path (which may name build-machine directories).
  const std::regex build_id("Build ID: ([0-9a-f]+)");
  const std::string built_id = readelf("-n", fs::path(TAVRILO_BUILD_DIR_PATH) / "src/agent", build_id);
  EXPECT_FALSE(built_id.empty());
  EXPECT_EQ(readelf("-n", staged(agent), build_id), built_id);
  EXPECT_EQ(readelf("-d", staged(agent), std::regex("\\((RUNPATH|RPATH)\\)")), "");
  EXPECT_EQ(::access(staged(agent).c_str(), X_OK), 0);

  // The configuration directory holds the agent's secret and private key: root alone.
  struct stat st {};
  ASSERT_EQ(::stat(staged("/opt/tavrilo/agent/config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // The service runs the agent from its directory, comes back after a failure and starts
  // after the Docker engine.
  const Unit unit = parse_unit(read_file(staged(unit_path)));
  EXPECT_EQ(single(unit, "Service", "ExecStart"), agent + " start");
  EXPECT_EQ(single(unit, "Service", "WorkingDirectory"), "/opt/tavrilo/agent");
  EXPECT_EQ(single(unit, "Service", "Restart"), "on-failure");
  // Above systemd's default of 1024 descriptors, which the agent's own bounds come too close to.
  EXPECT_GT(std::stoul(single(unit, "Service", "LimitNOFILE")), 1024u);
  EXPECT_TRUE(items(unit, "Unit", "After").contains("docker.service"));
  EXPECT_TRUE(items(unit, "Unit", "Wants").contains("docker.service"));
  EXPECT_TRUE(items(unit, "Install", "WantedBy").contains("multi-user.target"));
}

TEST_F(Install, AReinstallKeepsTheConfigurationAndClosesItsDirectory) {
  const fs::path config_dir = staged("/opt/tavrilo/agent/config");
  fs::create_directories(config_dir);
  fs::permissions(config_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string config = "agent_id: a-1\nagent_secret: s\nnoise_private_key: 00\n";
  std::ofstream(config_dir / "default.yml") << config;

  install();
  EXPECT_EQ(read_file(config_dir / "default.yml"), config);
  EXPECT_EQ(fs::status(config_dir).permissions(), fs::perms::owner_all);
}

}  // namespace
}  // namespace velmora
