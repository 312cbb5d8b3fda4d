/*
 * Tests the agent's self-update in two layers. SelfUpdateRequest calls handle_self_update_message
 * with fake chmod and systemd-run scripts placed first on PATH. It then checks the script file
 * that was written, its mode and owner, the commands that ran and the log lines. UpdaterRun
 * renders the updater script and moves its agent path, lock file and PATH into a temporary
 * directory. It runs the script with bash against fake curl, dpkg, logger and service, which
 * record URLs, syslog lines and restarts in files there. The environment variables FAKE_CHECK,
 * FAKE_DOWNLOAD_FILE and FAKE_DOWNLOAD_STATUS decide what the fake curl answers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "parts/cc/program_control.hpp"
#include "platform/process.hpp"
#include "tests/self_update/fake_release.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::parts::cc::program_control {
namespace {

namespace fs = std::filesystem;

// Reads the whole file. A file that does not exist gives an empty string, not an error, so checks
// can compare against "" or search the result without testing first.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary ofstream is closed at the end of its statement, so the text is on disk before the
// mode is set to 0744, which lets the owner run the fakes.
void write_executable(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A fresh directory per fixture, removed with everything in it on destruction, so the files the
// fakes record never carry over between tests.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the XXXXXX in place and creates the directory, so the returned name is the
    // one stored in path.
    std::string tmpl = (fs::temp_directory_path() / "tavrilo-update-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// No "{{" left means every placeholder was filled. The fixed paths must appear word for word,
// because UpdaterRun::run finds and rewrites exactly these strings.
TEST(UpdaterScript, TheBaseAddressReplacesEveryPlaceholder) {
  const std::string script = render_auto_update_script("https://updates.test");
  EXPECT_EQ(script.find("{{"), std::string::npos);
  EXPECT_NE(script.find("UPGRADE_CHECK_HOST=\"https://updates.test\""), std::string::npos);
  EXPECT_TRUE(script.starts_with("#!/usr/bin/env bash\n"));
  for (const char* fixed : {"AGENT_PATH=\"/opt/tavrilo/agent/agent\"", "LOCK_FILE=\"/run/tavrilo-updater.lock\"",
                            "/api/agents/upgrade-agent/check?currentVersion=", "-t tavrilo-updater"}) {
    EXPECT_NE(script.find(fixed), std::string::npos) << fixed;
  }
}

// The agent's side, with fake chmod and systemd-run first on PATH.
class SelfUpdateRequest : public ::testing::Test {
 protected:
  // Prepending bin makes the fakes shadow the system's chmod and systemd-run. TearDown puts the
  // saved PATH back, because setenv changes the whole test process.
  void SetUp() override {
    fs::create_directories(tmp_.path / "bin");
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", ((tmp_.path / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  // Each fake first appends its own path and arguments ("$0 $*") to calls, then runs body. So the
  // existence and content of calls show which fakes ran, and with what.
  void fake(const std::string& name, const std::string& body) {
    write_executable(tmp_.path / "bin" / name,
                     "#!/bin/sh\necho \"$0 $*\" >> " + (tmp_.path / "calls").string() + "\n" + body + "\n");
  }
  TempDir tmp_;
  std::string old_path_;
};

// This chmod fake hands off to the real /bin/chmod, so the owner_exec check below sees a bit that
// was actually set.
TEST_F(SelfUpdateRequest, WritesTheScriptAndStartsATransientUnit) {
  fake("chmod", "exec /bin/chmod \"$@\"");
  fake("systemd-run", "exit 0");
  testing::LogCapture logs;
  const auto script = tmp_.path / "update.sh";
  handle_self_update_message(script.string(), "https://u.test");

  EXPECT_EQ(read_file(script), render_auto_update_script("https://u.test"));
  EXPECT_TRUE((fs::status(script).permissions() & fs::perms::owner_exec) != fs::perms::none);
  const std::string calls = read_file(tmp_.path / "calls");
  // The unit name is tavrilo-auto-update-<pid of this test process>-<digits>. Group 1 captures it,
  // so the success log line can be checked against the exact name passed to systemd-run.
  const std::regex unit_call("systemd-run --unit=(tavrilo-auto-update-" + std::to_string(::getpid()) +
                             "-[0-9]+) --collect --description=Tavrilo agent auto update " + script.string() + "\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(calls, m, unit_call)) << calls;
  EXPECT_TRUE(logs.contains("INFO: Received self-update request. Writing update script and spawning systemd unit."));
  EXPECT_TRUE(logs.contains("INFO: Auto-update systemd unit '" + m[1].str() + "' started successfully."));
}

// Three kinds of file are planted at the script path: a link to a victim file, a dangling link,
// and a world-writable file handed to uid 65534. The chown result is ignored because it only
// succeeds with privileges. In every case the handler must leave a new regular file of its own
// behind, without touching the link's target.
TEST_F(SelfUpdateRequest, WhateverWasPlantedAtThePathIsReplacedByANewPrivateFile) {
  fake("chmod", "exit 0");
  fake("systemd-run", "exit 0");
  const auto script = tmp_.path / "update.sh";
  const auto victim = tmp_.path / "victim";
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a link to another file", [&] { fs::create_symlink(victim, script); }},
      {"a dangling link", [&] { fs::create_symlink(tmp_.path / "nowhere", script); }},
      {"another user's file",
       [&] {
         std::ofstream(script) << "#!/bin/sh\necho planted\n";
         fs::permissions(script, fs::perms::all);
         (void)::chown(script.c_str(), 65534, 65534);
       }},
  };
  // Each round resets calls and the victim, then removes the script at the end, so the next plant
  // starts from an empty path.
  for (const auto& c : cases) {
    fs::remove(tmp_.path / "calls");
    std::ofstream(victim) << "precious";
    c.plant();
    testing::LogCapture logs;
    handle_self_update_message(script.string(), "https://u.test");

    EXPECT_EQ(read_file(victim), "precious") << c.name;
    // Had the write followed the dangling link, it would have created "nowhere".
    EXPECT_FALSE(fs::exists(tmp_.path / "nowhere")) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(script.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    // Exactly 0700, and chmod is faked as "exit 0" here, so this mode comes from how the handler
    // created the file, not from chmod.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
    // Owned by this process's effective uid, so the planted file owned by another uid was
    // replaced, not rewritten in place.
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
    EXPECT_EQ(read_file(script), render_auto_update_script("https://u.test")) << c.name;
    EXPECT_TRUE(fs::exists(tmp_.path / "calls")) << c.name;
    fs::remove(script);
  }
}

// A directory with an entry inside cannot be removed from the script path. The handler must log
// the write error and stop before any fake runs, so calls never appears.
TEST_F(SelfUpdateRequest, APathThatCannotBeClearedIsRefused) {
  fake("chmod", "exit 0");
  fake("systemd-run", "exit 0");
  const auto script = tmp_.path / "update.sh";
  fs::create_directories(script / "inside");
  testing::LogCapture logs;
  handle_self_update_message(script.string(), "https://u.test");
  bool logged = false;
  for (const auto& msg : logs.messages()) {
    logged = logged || msg.starts_with("ERROR: Could not write auto-update script to " + script.string() + ": ");
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(fs::exists(tmp_.path / "calls"));
}

// Accepted bases may carry a port, path, query, fragment and percent escapes. Refused ones cover
// other schemes, an empty host, and characters with meaning to a shell: quotes, $( ), ${ },
// backticks, backslash, space and newline.
TEST_F(SelfUpdateRequest, OnlyAPlainHttpsBaseAddressGoesIntoTheScript) {
  fake("chmod", "exit 0");
  fake("systemd-run", "exit 0");
  const auto script = tmp_.path / "update.sh";
  const struct {
    std::string base;
    bool accepted;
  } cases[] = {
      {"https://updates.example.com", true},
      {"https://10.0.0.1:8443/base-path_v1~x?a=b&c=%20#f", true},
      {"http://updates.example.com", false},
      {"https://", false},
      {"https://u.test\"; rm -rf /; \"", false},
      {"https://u.test/$(id)", false},
      {"https://u.test/${HOME}", false},
      {"https://u.test/`id`", false},
      {"https://u.test/a\\b", false},
      {"https://u.test/'x'", false},
      {"https://u.test/a b", false},
      {"https://u.test/\n", false},
      {"ftp://u.test", false},
  };
  // Script and calls are removed each round, so their existence reflects only this base. A refused
  // base must leave neither behind.
  for (const auto& c : cases) {
    fs::remove(tmp_.path / "calls");
    fs::remove(script);
    testing::LogCapture logs;
    handle_self_update_message(script.string(), c.base);
    EXPECT_EQ(fs::exists(script), c.accepted) << c.base;
    EXPECT_EQ(fs::exists(tmp_.path / "calls"), c.accepted) << c.base;
    if (!c.accepted) {
      EXPECT_TRUE(logs.contains("ERROR: Could not write auto-update script to " + script.string() +
                                ": the update base address is not a plain https:// address"))
          << c.base;
    }
  }
}

// Four failure points in the order the handler reaches them. The blocks share the script path and
// the PATH changes made along the way.
TEST_F(SelfUpdateRequest, EachFailureIsLoggedAndEndsTheHandling) {
  const auto script = tmp_.path / "update.sh";
  {
    testing::LogCapture logs;
    // The fake writes "not today\n" to stderr and "out\n" to stdout. The log shows stderr='not
    // today' and stdout='out', so trailing newlines are trimmed.
    fake("chmod", "echo 'not today' >&2; echo out; exit 3");
    fake("systemd-run", "exit 0");
    handle_self_update_message(script.string(), "https://u.test");
    EXPECT_TRUE(logs.contains(
        "ERROR: Failed to make auto-update script executable. status=exit status: 3 stdout='out' stderr='not today'"));
    // calls holds the chmod call but no systemd-run call: a chmod failure ends the handling before
    // the unit is started.
    EXPECT_EQ(read_file(tmp_.path / "calls").find("systemd-run"), std::string::npos);
  }
  {
    testing::LogCapture logs;
    fake("chmod", "exit 0");
    fake("systemd-run", "printf 'Failed to start transient service unit\\n' >&2; exit 1");
    handle_self_update_message(script.string(), "https://u.test");
    EXPECT_TRUE(
        logs.contains("ERROR: Failed to start auto-update systemd unit. status=exit status: 1 stdout='' "
                      "stderr='Failed to start transient service unit'"));
  }
  {
    testing::LogCapture logs;
    // With systemd-run deleted and PATH cut down to bin alone, no systemd-run is found at all.
    // This gives the "failed to run" message rather than a non-zero exit status. The fake chmod is
    // still in bin, so handling gets this far.
    fs::remove(tmp_.path / "bin" / "systemd-run");
    ::setenv("PATH", (tmp_.path / "bin").string().c_str(), 1);
    handle_self_update_message(script.string(), "https://u.test");
    bool logged = false;
    for (const auto& msg : logs.messages())
      logged = logged || msg.starts_with("ERROR: Failed to run systemd-run for auto-update: ");
    EXPECT_TRUE(logged);
  }
  {
    testing::LogCapture logs;
    // The parent directory does not exist, so the very first step, writing the script, fails.
    handle_self_update_message((tmp_.path / "missing" / "update.sh").string(), "https://u.test");
    bool logged = false;
    for (const auto& msg : logs.messages())
      logged = logged || msg.starts_with("ERROR: Could not write auto-update script to " +
                                         (tmp_.path / "missing" / "update.sh").string() + ": ");
    EXPECT_TRUE(logged);
  }
}

// The updater script itself, run with its fixed paths moved into a temporary directory and
// fake curl, dpkg, logger and service first on PATH.
class UpdaterRun : public ::testing::Test {
 protected:
  // The installed agent starts as 1.0.24 with a variant line. The logger fake drops its first four
  // arguments and records the rest as one syslog line. The dpkg fake reports FAKE_ARCH, or arm64
  // when it is unset. The curl fake skips options, consuming the values of those that take one,
  // and records the URL. Without -o the call is the version check and prints FAKE_CHECK. With -o
  // it is the download, which fails with exit 22 and a curl-style message when
  // FAKE_DOWNLOAD_STATUS is set, and otherwise copies FAKE_DOWNLOAD_FILE.
  void SetUp() override {
    bin_ = tmp_.path / "bin";
    agent_dir_ = tmp_.path / "opt";
    fs::create_directories(bin_);
    fs::create_directories(agent_dir_);
    agent_ = agent_dir_ / "agent";
    write_executable(agent_, agent_script("1.0.24", true));
    const auto rec = tmp_.path.string();
    write_executable(bin_ / "logger", "#!/bin/sh\nshift 4\necho \"$*\" >> " + rec + "/syslog\n");
    write_executable(bin_ / "dpkg", "#!/bin/sh\necho \"${FAKE_ARCH:-arm64}\"\n");
    write_executable(bin_ / "service", "#!/bin/sh\necho \"$*\" >> " + rec + "/service\n");
    write_executable(
        bin_ / "curl",
        "#!/bin/bash\n"
        "out=''; url=''\n"
        "while [ $# -gt 0 ]; do case \"$1\" in -o) out=$2; shift 2;; "
        "--connect-timeout|--max-time|--proto|--proto-redir) shift 2;; -*) shift;; *) url=$1; shift;; esac; done\n"
        "echo \"$url\" >> " +
            rec +
            "/urls\n"
            "if [ -z \"$out\" ]; then printf '%s' \"$FAKE_CHECK\"; exit 0; fi\n"
            "if [ -n \"$FAKE_DOWNLOAD_STATUS\" ]; then echo \"curl: (22) The requested URL returned error: "
            "$FAKE_DOWNLOAD_STATUS\" >&2; exit 22; fi\n"
            "cat \"$FAKE_DOWNLOAD_FILE\" > \"$out\"\n");
  }

  static std::string agent_script(const std::string& version, bool with_variant) {
    return "#!/bin/sh\necho " + version + "\n" + (with_variant ? "echo 'variant: base+cloudlink+terminal'\n" : "") +
           "echo 'capabilities: cloudlink,terminal'\n";
  }

  // Runs the updater; the update service answers the check with `check` and the download with
  // `download` (or with the HTTP error `download_status`).
  platform::ProcessOutput run(const std::string& check, const std::string& download = testing::fake_release("1.0.25"),
                              const std::string& download_status = "") {
    // Written in binary mode so the release's bytes reach the fake curl unchanged.
    std::ofstream(tmp_.path / "download", std::ios::binary) << download;
    std::string script = render_auto_update_script("https://updates.test");
    auto replace = [&](const std::string& from, const std::string& to) {
      const auto pos = script.find(from);
      // The ASSERT only leaves the lambda. The failure is recorded, but run goes on with the
      // unreplaced text.
      ASSERT_NE(pos, std::string::npos) << from;
      script.replace(pos, from.size(), to);
    };
    replace("AGENT_PATH=\"/opt/tavrilo/agent/agent\"", "AGENT_PATH=\"" + agent_.string() + "\"");
    replace("LOCK_FILE=\"/run/tavrilo-updater.lock\"", "LOCK_FILE=\"" + (tmp_.path / "lock").string() + "\"");
    // Only the first "export PATH=\"" is changed: bin goes in front, so the script finds the fakes
    // before the real tools.
    replace("export PATH=\"", "export PATH=\"" + bin_.string() + ":");
    const auto path = tmp_.path / "update.sh";
    write_executable(path, script);
    platform::ProcessOptions options;
    options.env = {{"FAKE_CHECK", check},
                   {"FAKE_DOWNLOAD_FILE", (tmp_.path / "download").string()},
                   {"FAKE_DOWNLOAD_STATUS", download_status}};
    auto r = platform::run_command("bash", {path.string()}, options);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : platform::ProcessOutput{};
  }
  std::string syslog() { return read_file(tmp_.path / "syslog"); }
  // A leftover ".agent.update.*" entry beside the agent means a staged download was not cleaned
  // up.
  bool staged_left() {
    for (const auto& e : fs::directory_iterator(agent_dir_))
      if (e.path().filename().string().starts_with(".agent.update.")) return true;
    return false;
  }

  TempDir tmp_;
  fs::path bin_, agent_dir_, agent_;
};

// hasLatest false with a usable URL is the update path. In the check URL, the '+' of the variant
// is sent as %2B. The download URL is fetched with its query intact.
TEST_F(UpdaterRun, ReplacesTheAgentAndRestartsTheServiceOnce) {
  const auto r = run(R"({"hasLatest":false,"downloadUrl":"https://dl.test/agent?sig=a,b","latestVersion":"1.0.25"})");
  EXPECT_EQ(r.exit_code, 0) << syslog();
  EXPECT_EQ(read_file(tmp_.path / "urls"),
            "https://updates.test/api/agents/upgrade-agent/check?currentVersion=1.0.24&architecture=arm64"
            "&variant=base%2Bcloudlink%2Bterminal\nhttps://dl.test/agent?sig=a,b\n");
  EXPECT_TRUE(read_file(agent_) == testing::fake_release("1.0.25"));
  // Exactly one line: the service was restarted once.
  EXPECT_EQ(read_file(tmp_.path / "service"), "tavrilo restart\n");
  EXPECT_FALSE(staged_left());
  // The download address's query is its credential: no line carries it.
  const std::string log = syslog();
  EXPECT_NE(log.find("[Tavrilo Updater] Upgrade check response: "
                     R"({"hasLatest":false,"downloadUrl":"https://dl.test/agent","latestVersion":"1.0.25"})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Tavrilo Updater] Parsed upgrade check. hasLatest='false', latestVersion='1.0.25', "
                     "downloadUrl='https://dl.test/agent'"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("sig="), std::string::npos) << log;
  EXPECT_NE(log.find("[Tavrilo Updater] Update to 1.0.25 completed successfully. Tavrilo service restarted."),
            std::string::npos);
}

// Only "already latest" exits 0. Every other refusal exits 1, and all of them leave the agent's
// bytes, the service and the agent directory as they were.
TEST_F(UpdaterRun, EveryRefusalLeavesTheInstalledAgentAlone) {
  const std::string original = read_file(agent_);
  const struct {
    const char* what;
    std::string check, version, status;
    int exit_code;
    const char* line;
  } cases[] = {
      {"already latest", R"({"hasLatest":true,"downloadUrl":"https://dl.test/a","latestVersion":"1.0.24"})", "1.0.24",
       "", 0, "Agent is already on the latest version. No update required."},
      {"version mismatch", R"({"hasLatest":false,"downloadUrl":"https://dl.test/a","latestVersion":"1.0.25"})",
       "1.0.26", "", 1, "Downloaded agent binary version '1.0.26' does not match expected '1.0.25'"},
      {"download 404", R"({"hasLatest":false,"downloadUrl":"https://dl.test/a","latestVersion":"1.0.25"})", "1.0.25",
       "404", 1, "Agent binary download failed: curl: (22) The requested URL returned error: 404"},
      {"plain http", R"({"hasLatest":false,"downloadUrl":"http://dl.test/a","latestVersion":"1.0.25"})", "1.0.25", "",
       1, "Upgrade is required, but Tessaline returned no usable download URL"},
      {"no url", R"({"hasLatest":false,"downloadUrl":"","latestVersion":"1.0.25"})", "1.0.25", "", 1,
       "Upgrade is required, but Tessaline returned no usable download URL"},
  };
  for (const auto& c : cases) {
    // syslog is removed each round, so the expected line must come from this run.
    fs::remove(tmp_.path / "syslog");
    const auto r = run(c.check, testing::fake_release(c.version), c.status);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    EXPECT_NE(syslog().find(std::string("[Tavrilo Updater] ") + c.line), std::string::npos) << c.what << "\n"
                                                                                            << syslog();
    EXPECT_TRUE(read_file(agent_) == original) << c.what;
    EXPECT_FALSE(fs::exists(tmp_.path / "service")) << c.what;
    EXPECT_FALSE(staged_left()) << c.what;
  }
}

// The download runs as root in the version check: whatever is not an executable for this
// machine is refused before anything runs it, and never installed.
TEST_F(UpdaterRun, ADownloadThatIsNoExecutableForThisMachineIsNeverRunNorInstalled) {
  // patched copies the release and changes one byte of the ELF header. Offset 4 is the class (1
  // means 32-bit), 5 the byte order (2 means big-endian) and 16 the file type (1 means
  // relocatable). A 19-byte prefix cuts the header off inside e_machine.
  const std::string original = read_file(agent_);
  const std::string release = testing::fake_release("1.0.25");
  const auto patched = [&](std::size_t offset, char value) {
    std::string bytes = release;
    bytes[offset] = value;
    return bytes;
  };
  // The header's e_machine (little-endian, bytes 18 and 19): x86-64 is 62, AArch64 183.
  const char other_machine = release[18] == 62 ? static_cast<char>(183) : static_cast<char>(62);
  // The text-file case would create this file if it were ever run, so its absence shows the
  // download was rejected before being executed.
  const std::string ran = (tmp_.path / "ran").string();
  const struct {
    const char* what;
    std::string download;
    const char* reason;
  } cases[] = {
      {"a text file", "#!/bin/sh\ntouch " + ran + "\necho 1.0.25\n", "no ELF header"},
      {"a cut-off header", release.substr(0, 19), "no ELF header"},
      {"a 32-bit ELF file", patched(4, 1), "not a 64-bit ELF file"},
      {"a big-endian ELF file", patched(5, 2), "not little-endian"},
      {"a relocatable object", patched(16, 1), "ELF type 1 is not an executable"},
      {"an executable for another processor", patched(18, other_machine), "built for ELF machine "},
  };
  for (const auto& c : cases) {
    fs::remove(tmp_.path / "syslog");
    const auto r = run(R"({"hasLatest":false,"downloadUrl":"https://dl.test/a","latestVersion":"1.0.25"})", c.download);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    const std::string log = syslog();
    EXPECT_NE(
        log.find(std::string("[Tavrilo Updater] Downloaded agent binary is not an executable for this machine (") +
                 c.reason),
        std::string::npos)
        << c.what << "\n"
        << log;
    // "verified as version" never appears, so the version run of the download was never reached.
    EXPECT_EQ(log.find("verified as version"), std::string::npos) << c.what << "\n" << log;
    EXPECT_FALSE(fs::exists(ran)) << c.what;
    EXPECT_TRUE(read_file(agent_) == original) << c.what;
    EXPECT_FALSE(fs::exists(tmp_.path / "service")) << c.what;
    EXPECT_FALSE(staged_left()) << c.what;
  }
}

// hasLatest true ends the run after the check, so urls holds that single line. It has no &variant
// key, and the log names the agent "pre-manifest".
TEST_F(UpdaterRun, AnAgentWithoutAVariantSendsNoVariantKey) {
  write_executable(agent_, agent_script("1.0.20", false));
  const auto r = run(R"({"hasLatest":true})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(read_file(tmp_.path / "urls"),
            "https://updates.test/api/agents/upgrade-agent/check?currentVersion=1.0.20&architecture=arm64\n");
  EXPECT_NE(syslog().find("Current agent version: 1.0.20 (variant: pre-manifest)"), std::string::npos);
}

TEST_F(UpdaterRun, ASecondUpdaterFindsTheLockHeld) {
  // Hold the lock from another process for the duration of the run.
  const auto lock = (tmp_.path / "lock").string();
  const auto ready = (tmp_.path / "locked").string();
  // The child becomes flock holding the lock file. It touches ready only once the lock is taken,
  // then keeps the lock for 5 s.
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::execlp("flock", "flock", lock.c_str(), "sh", "-c", ("touch " + ready + "; sleep 5").c_str(), nullptr);
    ::_exit(127);
  }
  // Polls up to 500 × 10 ms = 5 s for ready, so the lock is held before the updater starts.
  for (int i = 0; i < 500 && !fs::exists(ready); ++i) ::usleep(10000);
  const auto r = run(R"({"hasLatest":false,"downloadUrl":"https://dl.test/a","latestVersion":"1.0.25"})");
  ::kill(holder, SIGTERM);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(syslog().find("[Tavrilo Updater] Another updater already holds the lock. Nothing to do."),
            std::string::npos);
  // No urls file means the second updater quit before its version check.
  EXPECT_FALSE(fs::exists(tmp_.path / "urls"));
}

}  // namespace
}  // namespace velmora::parts::cc::program_control
