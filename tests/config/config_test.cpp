/*
 * Checks AgentConfig, the holder of the YAML configuration, along with the log-level and
 * error-code helpers it reports through. Reads are checked for their fallbacks and for ending the
 * process with one fatal line when the file or a required key is unusable at startup, while load()
 * must instead return an error naming the cause. Rewrites through set_device_name and
 * set_noise_keypair must keep every other value with its tag, the file mode (narrowed to
 * owner-only once a private key is stored), a symlink and a directory free of temporary files.
 * They must also refuse anything they cannot write back faithfully and leave the file untouched.
 * set_noise_keypair returns a value that tests true on failure; set_device_name returns a result
 * with ok() and error().
 */
#include "parts/config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "parts/constants.hpp"
#include "parts/errors.hpp"
#include "parts/logging.hpp"
#include "tests/support/child.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::parts::config {
namespace {

namespace fs = std::filesystem;
using errors::ErrorCode;

// A private scratch directory from mkdtemp, which fills in the XXXXXX of the buffer it is given,
// holding a config subdirectory; default.yml exists only after write, and the whole tree is
// removed on destruction.
class TempConfig {
 public:
  TempConfig() {
    std::string tmpl = (fs::temp_directory_path() / "tavrilo-config-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "config");
  }
  ~TempConfig() { fs::remove_all(dir_); }
  fs::path path() const { return dir_ / "config" / "default.yml"; }
  fs::path write(const std::string& text) const {
    // Replaces the file's content with the text byte for byte, carriage returns included.
    std::ofstream(path(), std::ios::binary) << text;
    return path();
  }
  std::string read() const {
    std::ifstream in(path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path dir_;
};

// The exact record line of a fatal error on standard error.
std::string fatal_line(const std::string& text) {
  // Anchored at both ends with the trailing newline inside, so standard error must hold exactly
  // this one record: a UTC timestamp, the agent tag, then the error text.
  return "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z \\[Tavrilo Agent\\] ERROR: Error: " + text + "\n$";
}

// Puts a backslash before each regex metacharacter so a report is matched literally; a.b becomes
// a\.b, without which the dot would match any character.
std::string escaped(std::string s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".[]()*+?^$\\|{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Only the five exact lowercase names pick a level; unset, empty, other case, padding and the
// spelling warning all fall back to info.
TEST(LogFilterLevel, OnlyExactLowerCaseNamesSelectALevel) {
  const struct {
    const char* value;
    spdlog::level::level_enum level;
  } cases[] = {
      {nullptr, spdlog::level::info},  {"", spdlog::level::info},        {"INFO", spdlog::level::info},
      {"Debug", spdlog::level::info},  {"warning", spdlog::level::info}, {" debug", spdlog::level::info},
      {"debug ", spdlog::level::info}, {"error", spdlog::level::err},    {"warn", spdlog::level::warn},
      {"info", spdlog::level::info},   {"debug", spdlog::level::debug},  {"trace", spdlog::level::trace},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constants::parse_log_filter_level(c.value), c.level) << (c.value ? c.value : "(unset)");
  }
}

// The report is the code text, a spaced dash and the message, as the first expectation spells out.
TEST(ErrorCodes, ReportCombinesCodeTextAndMessage) {
  EXPECT_EQ(errors::report(ErrorCode::ConfigMalformedOrMissing),
            "TVX-E10007 - The configuration YAML file is malformed or missing.");
  EXPECT_EQ(errors::code_text(ErrorCode::UnknownAuthenticationError), "TVX-E10002");
  EXPECT_EQ(errors::code_text(ErrorCode::WireguardConfigFetchFailed), "TVX-E10015");
  EXPECT_EQ(errors::message(ErrorCode::ConfigMissingAgentSecret),
            "The configuration YAML file is missing the Agent secret key.");
}

// Any value that is not an integer from 1 to 65535 gives the default 8523, including 0, 65536,
// negatives, decimals, lists, empty values and an integer too large for any type; quoted digits
// and a leading plus still count.
TEST(AgentConfig, HttpPortFallsBackToDefaultOutsideTheValidRange) {
  const struct {
    const char* yaml;
    std::uint16_t port;
  } cases[] = {
      {"agent_id: a\n", 8523},         {"http_port: 0\n", 8523},
      {"http_port: 1\n", 1},           {"http_port: 65535\n", 65535},
      {"http_port: 65536\n", 8523},    {"http_port: -1\n", 8523},
      {"http_port: \"8080\"\n", 8080}, {"http_port: abc\n", 8523},
      {"http_port: +80\n", 80},        {"http_port: 80.5\n", 8523},
      {"http_port: [1]\n", 8523},      {"http_port:\n", 8523},
      {"http_port: \"\"\n", 8523},     {"http_port: 99999999999999999999999\n", 8523},
  };
  TempConfig tmp;
  for (const auto& c : cases) {
    AgentConfig cfg(tmp.write(c.yaml));
    EXPECT_EQ(cfg.get_http_port(), c.port) << c.yaml;
  }
}

// A scalar is read as text even when it is an integer, and quoted empty text is kept as an empty
// string; a list, a null and an absent key all give no value.
TEST(AgentConfig, TextKeysReadScalarsAsTextAndEmptyTextAsIs) {
  TempConfig tmp;
  AgentConfig cfg(tmp.write("agent_id: \"\"\nagent_secret: 12345\ndevice_name: [a]\nother: ~\n"));
  EXPECT_EQ(cfg.get_agent_id(), "");
  EXPECT_EQ(cfg.get_agent_secret(), "12345");
  EXPECT_FALSE(cfg.get_text("device_name").has_value());
  EXPECT_FALSE(cfg.get_text("other").has_value());
  EXPECT_FALSE(cfg.get_text("missing").has_value());
}

using AgentConfigDeathTest = ::testing::Test;

// The constructor itself exits for an absent file or broken YAML, while a missing required key
// ends the process only when its getter runs; a bare agent_id: is null here, unlike the quoted
// empty string above, which reads as "".
TEST_F(AgentConfigDeathTest, UnusableFileOrMissingKeyEndsTheProcessWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempConfig tmp;
  const auto missing = fatal_line(escaped(errors::report(ErrorCode::ConfigMalformedOrMissing)));
  EXPECT_EXIT(
      {
        logging::install(spdlog::level::info);
        AgentConfig cfg(tmp.path());
      },
      ::testing::ExitedWithCode(1), missing);

  tmp.write("agent_id: [unclosed\n");
  EXPECT_EXIT(
      {
        logging::install(spdlog::level::info);
        AgentConfig cfg(tmp.path());
      },
      ::testing::ExitedWithCode(1), missing);

  tmp.write("agent_id:\nagent_secret: s\n");
  EXPECT_EXIT(
      {
        logging::install(spdlog::level::info);
        AgentConfig(tmp.path()).get_agent_id();
      },
      ::testing::ExitedWithCode(1), fatal_line(escaped(errors::report(ErrorCode::ConfigMissingAgentId))));

  tmp.write("agent_id: a\n");
  EXPECT_EXIT(
      {
        logging::install(spdlog::level::info);
        AgentConfig(tmp.path()).get_agent_secret();
      },
      ::testing::ExitedWithCode(1), fatal_line(escaped(errors::report(ErrorCode::ConfigMissingAgentSecret))));
}

// The mode 0640 set before the rewrite must survive, while comments are lost because the file is
// written out from the parsed tree.
TEST(AgentConfigRewrite, KeepsEveryOtherKeyWithItsTypeAndTheFileMode) {
  TempConfig tmp;
  tmp.write(
      "# a comment that goes away\n"
      "agent_id: agent-1\n"
      "agent_secret: \"0123\"\n"
      "http_port: 9000\n"
      "nested:\n  list: [1, two, \"3\"]\n  flag: true\n"
      "device_name: old\n");
  ::chmod(tmp.path().c_str(), 0640);

  ASSERT_TRUE(AgentConfig(tmp.path()).set_device_name("Line 4").ok());

  AgentConfig again(tmp.path());
  EXPECT_EQ(again.get_text("device_name"), "Line 4");
  EXPECT_EQ(again.get_agent_id(), "agent-1");
  // Quoted text stays text, integers stay integers.
  EXPECT_EQ(again.config["agent_secret"].Tag(), "!");
  EXPECT_EQ(again.config["http_port"].Tag(), "?");
  EXPECT_EQ(again.config["http_port"].as<int>(), 9000);
  EXPECT_EQ(again.config["nested"]["list"][2].Tag(), "!");
  EXPECT_EQ(again.config["nested"]["list"][1].as<std::string>(), "two");
  EXPECT_TRUE(again.config["nested"]["flag"].as<bool>());
  EXPECT_EQ(tmp.read().find("comment"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path().parent_path()), fs::directory_iterator{}), 1);
}

// The private key makes the file a secret: once the agent has written the key into it, only
// its owner may read it, whatever mode it had (a file made by hand is often 0644).
TEST(AgentConfigRewrite, WritingTheNoiseKeyLeavesTheFileToItsOwnerOnly) {
  // Every starting mode, whether wider or already 0600, ends as 0600 once the keypair is written.
  for (const mode_t before : {0644u, 0666u, 0640u, 0600u}) {
    TempConfig tmp;
    tmp.write("agent_id: a\n");
    ::chmod(tmp.path().c_str(), before);
    // set_noise_keypair reports success with a value that tests false.
    ASSERT_FALSE(AgentConfig(tmp.path()).set_noise_keypair("00ff", "1234"));
    struct stat st {};
    ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a file of mode " << std::oct << before;
    EXPECT_EQ(AgentConfig(tmp.path()).get_text("noise_private_key"), "00ff");
  }
}

// Written plain, 1234 would read as an integer and true as a boolean; the writer quotes such
// values so they come back tagged "!" and stay text.
TEST(AgentConfigRewrite, ValuesThatLookLikeOtherTypesStayText) {
  TempConfig tmp;
  tmp.write("agent_id: a\n");
  ASSERT_FALSE(AgentConfig(tmp.path()).set_noise_keypair("00ff", "1234"));
  ASSERT_TRUE(AgentConfig(tmp.path()).set_device_name("true").ok());
  AgentConfig again(tmp.path());
  EXPECT_EQ(again.get_text("noise_private_key"), "00ff");
  EXPECT_EQ(again.get_text("noise_public_key"), "1234");
  EXPECT_EQ(again.config["noise_public_key"].Tag(), "!");
  EXPECT_EQ(again.config["device_name"].Tag(), "!");
  EXPECT_EQ(again.get_text("device_name"), "true");
}

// A writer saves the tree it loaded, not the file as it now is: the stale object's keypair write
// drops the device name that another object stored in between.
TEST(AgentConfigRewrite, WorksFromTheObjectsOwnCopy) {
  TempConfig tmp;
  tmp.write("agent_id: a\n");
  AgentConfig stale(tmp.path());
  ASSERT_TRUE(AgentConfig(tmp.path()).set_device_name("first").ok());
  ASSERT_FALSE(stale.set_noise_keypair("aa", "bb"));
  AgentConfig again(tmp.path());
  EXPECT_FALSE(again.get_text("device_name").has_value());
  EXPECT_EQ(again.get_text("noise_public_key"), "bb");
}

// Root ignores file permissions, so the read-only cases run as an unprivileged user.
void drop_privileges_or_skip() {
  if (::geteuid() == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(77);
  }
}

// A file that cannot be written fails both writers; neither ends the process nor logs.
TEST(AgentConfigRewrite, AReadOnlyFileFailsBothWritesAndTheProcessGoesOn) {
  // Both writers report failure on a read-only file, and neither changes the file nor logs. The
  // directory modes let the unprivileged child reach the file, and return codes 2, 3 and 4 tell
  // which check in the child failed.
  TempConfig tmp;
  tmp.write("agent_id: a\nagent_secret: b\n");
  ::chmod(tmp.path().c_str(), 0444);
  ::chmod(tmp.path().parent_path().c_str(), 0755);
  ::chmod(tmp.path().parent_path().parent_path().c_str(), 0755);
  velmora::testing::LogCapture logs;

  const int status = velmora::testing::run_in_child(
      [&] {
        if (!AgentConfig(tmp.path()).set_noise_keypair("aa", "bb")) return 2;
        const auto stored = AgentConfig(tmp.path()).set_device_name("x");
        if (stored.ok()) return 3;
        return stored.error().message == "TVX-E10007 - Failed to write updated config to file" ? 0 : 4;
      },
      velmora::testing::kNobody);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(tmp.read(), "agent_id: a\nagent_secret: b\n");
  EXPECT_TRUE(logs.messages().empty());
}

// Each case must end the process with code 1 and the malformed line; the _Exit(0) after the getter
// turns a getter that returns into a wrong exit code.
TEST_F(AgentConfigDeathTest, AnythingButAReadableMappingIsMalformedOrMissing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto malformed = fatal_line(escaped(errors::report(ErrorCode::ConfigMalformedOrMissing)));
  const struct {
    const char* name;
    std::function<void(const TempConfig&)> make;
  } cases[] = {
      {"a directory", [](const TempConfig& t) { fs::create_directory(t.path()); }},
      {"an unreadable file",
       [](const TempConfig& t) {
         t.write("agent_id: a\nagent_secret: b\n");
         ::chmod(t.path().c_str(), 0200);
       }},
      {"a list", [](const TempConfig& t) { t.write("- agent_id: a\n- agent_secret: b\n"); }},
      {"a scalar", [](const TempConfig& t) { t.write("agent_id\n"); }},
      {"an empty document", [](const TempConfig& t) { t.write("# nothing but a comment\n"); }},
  };
  for (const auto& c : cases) {
    TempConfig tmp;
    c.make(tmp);
    ::chmod(tmp.path().parent_path().parent_path().c_str(), 0755);
    // mkdtemp makes its directory owner-only, so it is opened up for the child, which drops
    // privileges so that the unreadable-file case is really unreadable.
    EXPECT_EXIT(
        {
          drop_privileges_or_skip();
          logging::install(spdlog::level::info);
          AgentConfig(tmp.path()).get_agent_id();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), malformed)
        << c.name;
  }
}

// Once the agent runs, an unusable file is the error of the load, naming why; nothing at the
// path makes the load wait.
TEST(AgentConfigAtRunTime, AnUnusableFileIsAnErrorNamingTheCause) {
  // Each failure's message is the report followed, in parentheses, by the path, a colon and the
  // cause, for example the report plus " (…/config/default.yml: not a regular file)"; the FIFO
  // case shows the type is checked before any read could block.
  const std::string report = errors::report(ErrorCode::ConfigMalformedOrMissing);
  const struct {
    const char* name;
    std::function<void(const TempConfig&)> make;
    std::string cause;
  } cases[] = {
      {"no file", [](const TempConfig&) {}, "No such file or directory"},
      {"a directory", [](const TempConfig& t) { fs::create_directory(t.path()); }, "not a regular file"},
      {"a FIFO nobody writes to", [](const TempConfig& t) { ASSERT_EQ(::mkfifo(t.path().c_str(), 0600), 0); },
       "not a regular file"},
      {"a list", [](const TempConfig& t) { t.write("- agent_id: a\n"); }, "not a YAML mapping"},
      {"broken YAML", [](const TempConfig& t) { t.write("agent_id: [unclosed\n"); },
       "yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
  };
  for (const auto& c : cases) {
    TempConfig tmp;
    c.make(tmp);
    const auto loaded = AgentConfig::load(tmp.path());
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().message, report + " (" + tmp.path().string() + ": " + c.cause + ")") << c.name;
  }

  // No descriptor free: the same file loads again once one is.
  TempConfig tmp;
  tmp.write("agent_id: a\nagent_secret: b\n");
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // A soft open-file limit of 0 makes the next open fail; the limit is restored at once, and the
  // following successful load shows the failure left nothing behind.
  rlimit none = saved;
  none.rlim_cur = 0;
  ::setrlimit(RLIMIT_NOFILE, &none);
  const auto exhausted = AgentConfig::load(tmp.path());
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().message, report + " (" + tmp.path().string() + ": Too many open files)");
  const auto loaded = AgentConfig::load(tmp.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->get_agent_id(), "a");
}

// A value's content and types, without its layout: kind, tag and text of every node.
std::string describe(const YAML::Node& n) {
  // The kind is the yaml-cpp type number and the tag sits in angle brackets; a plain scalar x
  // gives 2<?>'x', and lists and maps describe each child in order, so any change of text, tag or
  // nesting changes the string.
  std::string out = std::to_string(static_cast<int>(n.Type())) + "<" + n.Tag() + ">";
  if (n.IsScalar()) out += "'" + n.Scalar() + "'";
  if (n.IsSequence()) {
    for (const auto& item : n) out += "[" + describe(item) + "]";
  }
  if (n.IsMap()) {
    for (const auto& kv : n) out += "{" + describe(kv.first) + ":" + describe(kv.second) + "}";
  }
  return out;
}

TEST(AgentConfigRewrite, OtherKeysKeepTheirValueTagAndQuoting) {
  // Each value as written in the file; after a rewrite it must read back with the same text,
  // the same type and the same tag. Plain text with a carriage return in it can only be
  // written back quoted: it stays the same text.
  const struct {
    const char* value;
    bool comes_back_quoted;
  } cases[] = {
      {"!!str 123", false},
      {"!!str true", false},
      {"!!int \"42\"", false},
      {"!custom thing", false},
      {"\"8080\"", false},
      {"'single'", false},
      {"\"with\\ttab\"", false},
      {"\"v\\r\"", false},
      {"\"\\r\"", false},
      {"1.50", false},
      {"null", false},
      {"!!binary aGk=", false},
      {"[1, \"2\", !!str 3]", false},
      {"{a: !!str 1, b: [x]}", false},
      {"!!set {a, b}", false},
      {"\"caf\xc3\xa9\"", false},
      {"plain text", false},
      {"\"\"", false},
      {"~", false},
      {"a\rb", true},
      {"a\r\r", true},
      {"\r\r", true},
  };
  TempConfig tmp;
  for (const auto& c : cases) {
    // The value sits between two other keys, so a value that swallowed or broke the following line
    // fails the last check.
    tmp.write(std::string("agent_id: a\nk: ") + c.value + "\nlast: 1\n");
    const AgentConfig before(tmp.path());
    ASSERT_FALSE(before.set_noise_keypair("aa", "bb")) << c.value;
    const AgentConfig after(tmp.path());
    EXPECT_EQ(after.get_text("noise_public_key"), "bb") << c.value;
    // A clone, so setting the tag expected of a value that must come back quoted leaves the
    // original node untouched.
    YAML::Node expected = YAML::Clone(before.config["k"]);
    if (c.comes_back_quoted) expected.SetTag("!");
    EXPECT_EQ(describe(after.config["k"]), describe(expected)) << c.value << "\n" << tmp.read();
    EXPECT_EQ(after.config["last"].as<int>(), 1) << c.value;
  }
}

// Aliases that expand to a hundred million values: five lines of text.
std::string alias_bomb() {
  // l0 holds ten scalars and every later level ten aliases to the level before, so each level
  // expands to ten times the values of the previous one.
  std::string text = "agent_id: a\nl0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 8; ++level) {
    const std::string previous = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + previous;
    for (int i = 1; i < 10; ++i) text += ", " + previous;
    text += "]\n";
  }
  return text;
}

// Each file must make the keypair write report failure and stay byte for byte as written.
TEST(AgentConfigRewrite, ARewriteThatWouldChangeAValueIsRefusedAndTheFileKept) {
  // Text that is not UTF-8 cannot be written back inside quotes, and a plain value that ends
  // in a carriage return read back as nothing. A value that holds itself through an alias
  // has no end, and aliases may expand beyond any sensible size: neither can be written out.
  const std::string files[] = {
      "agent_id: a\nk: \"a\xff\xfe b\"\n",
      "agent_id: a\nk: &self [*self]\n",
      "agent_id: a\nk: &self\n  inner: {back: *self}\n",
      alias_bomb(),
  };
  TempConfig tmp;
  for (const auto& file : files) {
    tmp.write(file);
    EXPECT_TRUE(AgentConfig(tmp.path()).set_noise_keypair("aa", "bb")) << file;
    EXPECT_EQ(tmp.read(), file);
  }
}

// A device name comes from the cloud: a rewrite refused for it (the name itself, or another
// value the writer cannot keep) is an error the caller reports, and the file stays as it was.
TEST(AgentConfigRewrite, ARefusedDeviceNameRewriteIsAnErrorAndKeepsTheFile) {
  // A refused device-name rewrite fails with the serialization message, whether the name holds one
  // of the noncharacters named in the cases or another value in the file cannot be written back.
  const struct {
    const char* what;
    std::string file;
    std::string name;
  } cases[] = {
      {"another value is not UTF-8", "agent_id: a\nk: \"a\xff\"\n", "x"},
      {"U+FFFF", "agent_id: a\ndevice_name: old\n", "dev\xEF\xBF\xBF"},
      {"U+FFFE", "agent_id: a\ndevice_name: old\n", "\xEF\xBF\xBE"},
      {"U+FDD0", "agent_id: a\ndevice_name: old\n", "x\xEF\xB7\x90y"},
      {"U+FDEF", "agent_id: a\ndevice_name: old\n", "\xEF\xB7\xAF"},
  };
  TempConfig tmp;
  for (const auto& c : cases) {
    tmp.write(c.file);
    const auto stored = AgentConfig(tmp.path()).set_device_name(c.name);
    ASSERT_FALSE(stored.ok()) << c.what;
    EXPECT_EQ(stored.error().message, "TVX-E10007 - Could not serialize updated config") << c.what;
    EXPECT_EQ(tmp.read(), c.file) << c.what;
  }
  // Other names beyond ASCII are stored as they are.
  for (const std::string name : {"caf\xC3\xA9 \xE2\x98\x95", "\xF0\x9F\x9A\x80 Box", "\xEF\xBF\xBD"}) {
    // Non-ASCII names outside those noncharacters round-trip unchanged.
    tmp.write("agent_id: a\n");
    ASSERT_TRUE(AgentConfig(tmp.path()).set_device_name(name).ok()) << name;
    EXPECT_EQ(AgentConfig(tmp.path()).get_text("device_name"), name);
  }
}

// With the directory read-only no temporary file can be created beside the config, yet both
// writers succeed by writing the file in place; the directory is opened again afterwards so the
// scratch tree can be removed.
TEST(AgentConfigRewrite, AWritableFileInAReadOnlyDirectoryIsRewrittenInPlace) {
  TempConfig tmp;
  tmp.write("agent_id: a\nagent_secret: b\nhttp_port: 9000\n");
  ::chmod(tmp.path().c_str(), 0666);
  ::chmod(tmp.path().parent_path().c_str(), 0555);
  ::chmod(tmp.path().parent_path().parent_path().c_str(), 0755);
  const int status = velmora::testing::run_in_child(
      [&] {
        if (!AgentConfig(tmp.path()).set_device_name("Line 4").ok()) return 2;
        return AgentConfig(tmp.path()).set_noise_keypair("aa", "bb") ? 3 : 0;
      },
      velmora::testing::kNobody);
  ::chmod(tmp.path().parent_path().c_str(), 0755);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const AgentConfig after(tmp.path());
  EXPECT_EQ(after.get_text("device_name"), "Line 4");
  EXPECT_EQ(after.get_text("noise_private_key"), "aa");
  EXPECT_EQ(after.get_http_port(), 9000);
}

// The relative link is followed: the target file gets the new value, the link remains a link, and
// nothing extra is left beside it.
TEST(AgentConfigRewrite, ALinkedFileIsRewrittenAtItsTargetAndStaysALink) {
  TempConfig tmp;
  const fs::path real = tmp.path().parent_path().parent_path() / "etc" / "agent.yml";
  fs::create_directories(real.parent_path());
  std::ofstream(real) << "agent_id: a\n";
  fs::create_symlink("../etc/agent.yml", tmp.path());

  ASSERT_TRUE(AgentConfig(tmp.path()).set_device_name("linked").ok());

  EXPECT_TRUE(fs::is_symlink(tmp.path()));
  EXPECT_EQ(AgentConfig(real).get_text("device_name"), "linked");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path().parent_path()), fs::directory_iterator{}), 1);
}

// Three writers are killed in turn, each leaving a partial temporary file, and the next successful
// rewrite must clear all of them so the directory again holds one entry.
TEST(AgentConfigRewrite, TemporaryFilesOfKilledWritersAreRemovedAtTheNextRewrite) {
  TempConfig tmp;
  tmp.write("agent_id: a\n");
  const auto entries = [&] {
    return std::distance(fs::directory_iterator(tmp.path().parent_path()), fs::directory_iterator{});
  };
  // A file size limit below the new text's size kills each writer (SIGXFSZ) in mid-write.
  for (int i = 0; i < 3; ++i) {
    const int status = velmora::testing::run_in_child([&] {
      rlimit limit{};
      // A limit of eight bytes, soft and hard, is less than the new text, so the write past it
      // raises SIGXFSZ, whose default action ends the child.
      limit.rlim_cur = limit.rlim_max = 8;
      ::setrlimit(RLIMIT_FSIZE, &limit);
      (void)AgentConfig(tmp.path()).set_device_name("killed");
      return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  }
  ASSERT_GT(entries(), 1);

  ASSERT_TRUE(AgentConfig(tmp.path()).set_device_name("after").ok());

  EXPECT_EQ(entries(), 1);
  EXPECT_EQ(AgentConfig(tmp.path()).get_text("device_name"), "after");
}

}  // namespace
}  // namespace velmora::parts::config
