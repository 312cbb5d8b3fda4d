// System facts: processor facts, fingerprint, operating system, uname and kernel configuration.
#include "parts/system_info.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "parts/api/agent_api.hpp"
#include "parts/logging.hpp"
#include "parts/settings.hpp"
#include "tests/cloud/cloud_support.hpp"

namespace velmora::parts::system_info {
namespace {

using cloud_test::data_file;
using cloud_test::literal;
using cloud_test::TempDir;
using cloud_test::write_file;

constexpr std::string_view MACHINE_ID = "0123456789abcdef0123456789abcdef\n";

struct ProcessorCase {
  const char* name;
  std::string cpuinfo;
  std::size_t cores;
  std::string vendor;
};

std::string fixture(std::string_view name) { return cloud_test::read_file(data_file(name)); }

// A fact, or its error's text after "error: ".
std::string fact(const platform::Result<std::string>& r) { return r ? *r : "error: " + r.error().message; }
std::string os_name() { return fact(api::get_operating_system_name()); }
std::string machine_id() { return fact(api::get_machine_id()); }

TEST(ProcessorFacts, CoresAndVendorFromCpuinfo) {
  const std::vector<ProcessorCase> cases = {
      // Four hyper-threads on two cores of one socket.
      {"x86 fixture", fixture("cpuinfo_x86"), 2, "GenuineIntel"},
      // No "physical id": each processor counts; the trailing hardware block counts for nothing.
      {"arm fixture", fixture("cpuinfo_arm"), 4, "ARM"},
      {"unknown implementer", "processor : 0\nCPU implementer : 0x4F\nCPU part : 0xd08\n", 1, ""},
      {"implementer without part falls back to vendor_id",
       "processor : 0\nCPU implementer : 0x41\nvendor_id : Acme\nmodel name : m\n", 1, "Acme"},
      {"vendor_id without model name", "processor : 0\nvendor_id : AuthenticAMD\n", 1, "AuthenticAMD"},
      {"value after the last colon", "vendor_id : a:b\nmodel name : m\n", 0, "b"},
      {"two sockets with equal core ids",
       "physical id : 0\ncore id : 0\n\nphysical id : 1\ncore id : 0\n\nphysical id : 1\ncore id : 0\n", 2, ""},
      {"pair blocks and processor-only blocks", "physical id : 0\ncore id : 0\n\nprocessor : 7\n\nprocessor : 7\n", 2,
       ""},
      {"no expected lines", "Hardware : BCM2835\n\nSerial : 1\n", 0, ""},
      {"empty", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_physical_cores(c.cpuinfo), c.cores);
    EXPECT_EQ(processor_vendor(c.cpuinfo), c.vendor);
  }
}

TEST(ProcessorFacts, ImplementerNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0x41", "ARM"}, {"0xC0", "Ampere"}, {"0xc0", "Ampere"}, {"0x4d", "Motorola/Freescale"},
      {"0x4F", ""},    {"41", ""},         {"0x", ""},         {"0xzz", ""},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(implementer_name(code), name) << code;
}

TEST(ProcessorFacts, RealCpuinfoGivesCoresAndVendor) {
  auto text = read_whole_file("/proc/cpuinfo");
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_GT(count_physical_cores(*text), 0u);
  EXPECT_FALSE(processor_vendor(*text).empty());
}

// The cloud picks update downloads by the reported architecture: it must be the processor the
// agent was built for (the one it runs on, emulated or not), in Debian's spelling.
TEST(BuildArchitecture, IsDebiansNameOfTheProcessorItRunsOn) {
  const std::string expected = cloud_test::debian_architecture_of_this_machine();
  ASSERT_FALSE(expected.empty()) << "machine name missing from the test's table";
  EXPECT_EQ(BUILD_ARCHITECTURE, expected);
}

TEST(Utf8, LossyReplacesEachInvalidSequence) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Linux box 6.1\n", "Linux box 6.1\n"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"cut \xE2\x82", "cut " + r},  // truncated sequence: one replacement
      {"\xED\xA0\x80", r + r + r},   // encoded surrogate
      {"\xC0\xAF", r + r},           // overlong
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

class SystemFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.cpuinfo = data_file("cpuinfo_x86");
    p_.dbus_machine_id = dir_ / "dbus-machine-id";
    p_.etc_machine_id = dir_ / "etc-machine-id";
    p_.ostype = dir_ / "ostype";
    p_.boot_dir = dir_ / "boot";
    set_paths_for_tests(p_);
    ::unsetenv("TAVRILO_FINGERPRINT_KEY");
    settings::reload_for_tests();
  }
  void TearDown() override { reset_paths_for_tests(); }

  TempDir dir_;
  SystemPaths p_;
};

TEST_F(SystemFiles, KernelConfigByTrimmedRelease) {
  write_file(p_.boot_dir / "config-6.1.0-test", "CONFIG_A=y\n");
  auto found = get_kernel_config(" 6.1.0-test\n");
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(*found, "CONFIG_A=y\n");

  auto missing = get_kernel_config("6.1.0-other\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Kernel config not found");

  write_file(p_.boot_dir / "config-bad", "CONFIG_\xFF=y\n");
  EXPECT_FALSE(get_kernel_config("bad").ok());

  std::filesystem::create_directories(p_.boot_dir / "config-dir");
  EXPECT_FALSE(get_kernel_config("dir").ok());
}

TEST_F(SystemFiles, UnameMatchesTheCommandAndFailsWithoutIt) {
  auto info = get_uname_info();
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(info->all, cloud_test::shell_output("uname -a"));
  EXPECT_EQ(info->release, cloud_test::shell_output("uname -r"));
  EXPECT_EQ(info->all.back(), '\n');

  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", dir_.path().c_str(), 1);
  auto missing = get_uname_info();
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(missing.ok());
}

TEST_F(SystemFiles, OperatingSystemName) {
  write_file(p_.ostype, "Linux\n");
  EXPECT_EQ(os_name(), "linux");
  write_file(p_.ostype, "Windows\n");
  EXPECT_EQ(os_name(), "windows");
}

TEST_F(SystemFiles, OperatingSystemNameRealFile) {
  reset_paths_for_tests();
  EXPECT_EQ(os_name(), "linux");
}

std::string fatal_line(std::string_view text) { return literal("ERROR: Error: " + std::string(text)); }

TEST_F(SystemFiles, UnsupportedOperatingSystemIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string unsupported =
      "TVX-E10004 - The operating system is compatible to run the binary but not compatible to proceed with "
      "Tavrilo. You had ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"linux\n", unsupported + "linux."},
      {"FreeBSD\n", unsupported + "FreeBSD."},
      {"Linux", unsupported + "Linu."},               // the last character is dropped whatever it is
      {"FreeBSD\xC3\xA9", unsupported + "FreeBSD."},  // a character of two bytes
  };
  for (const auto& [content, text] : cases) {
    write_file(p_.ostype, content);
    EXPECT_EXIT(
        {
          logging::install(spdlog::level::info);
          (void)api::get_operating_system_name();
        },
        ::testing::ExitedWithCode(1), fatal_line(text));
  }
}

// A type that cannot be read (no file, not text, or no descriptor free at that moment) leaves
// the operating system undetected: an error for the login to report, not the end of the agent.
TEST_F(SystemFiles, UnreadableOperatingSystemIsAnError) {
  const std::string undetected = "error: TVX-E10005 - Could not detect the operating system. (" + p_.ostype.string();
  write_file(p_.ostype, "Lin\xFFux\n");
  EXPECT_EQ(os_name(), undetected + ": stream did not contain valid UTF-8)");
  std::filesystem::remove(p_.ostype);
  EXPECT_EQ(os_name(), undetected + ": No such file or directory)");
}

TEST(Fingerprint, KnownAnswers) {
  EXPECT_EQ(api::machine_fingerprint("2", "GenuineIntel", MACHINE_ID, "qzvkwa"),
            "a0f2ae8c8e9a4e63684390dfa6c2fc88dbfe8a0065e78da568b4e8db21ced092");
  EXPECT_EQ(api::machine_fingerprint("4", "ARM", MACHINE_ID, "qzvkwa"),
            "bd5a0a9958fcba691f10c9b51f3ae5c44af3be573477e10d2d4f888a3848432a");
}

TEST_F(SystemFiles, FingerprintFromFiles) {
  write_file(p_.etc_machine_id, MACHINE_ID);
  const std::string from_etc = machine_id();
  EXPECT_EQ(from_etc, "a0f2ae8c8e9a4e63684390dfa6c2fc88dbfe8a0065e78da568b4e8db21ced092");
  EXPECT_EQ(machine_id(), from_etc);  // stable

  // The dbus file wins over /etc/machine-id when it exists.
  write_file(p_.dbus_machine_id, "ffffffffffffffffffffffffffffffff\n");
  const std::string from_dbus = machine_id();
  EXPECT_EQ(from_dbus, api::machine_fingerprint("2", "GenuineIntel", "ffffffffffffffffffffffffffffffff\n", "qzvkwa"));

  // The id is not trimmed: dropping the final line feed changes the fingerprint.
  write_file(p_.dbus_machine_id, "ffffffffffffffffffffffffffffffff");
  EXPECT_NE(machine_id(), from_dbus);

  // An ARM processor; then no cpuinfo at all, which counts as two cores and no vendor.
  p_.cpuinfo = data_file("cpuinfo_arm");
  set_paths_for_tests(p_);
  std::filesystem::remove(p_.dbus_machine_id);
  EXPECT_EQ(machine_id(), "bd5a0a9958fcba691f10c9b51f3ae5c44af3be573477e10d2d4f888a3848432a");
  p_.cpuinfo = dir_ / "no-cpuinfo";
  set_paths_for_tests(p_);
  EXPECT_EQ(machine_id(), api::machine_fingerprint("2", "", MACHINE_ID, "qzvkwa"));
}

TEST_F(SystemFiles, FingerprintKeyComesFromTheSettings) {
  write_file(p_.etc_machine_id, MACHINE_ID);
  ::setenv("TAVRILO_FINGERPRINT_KEY", "other1", 1);
  settings::reload_for_tests();
  const std::string keyed = machine_id();
  ::unsetenv("TAVRILO_FINGERPRINT_KEY");
  settings::reload_for_tests();
  EXPECT_EQ(keyed, api::machine_fingerprint("2", "GenuineIntel", MACHINE_ID, "other1"));
}

// No machine id to be had is an error for the login to report, not the end of the agent.
TEST_F(SystemFiles, MissingOrUnreadableMachineIdIsAnError) {
  const std::string prefix = "error: TVX-E10006 - Could not compute the machine fingerprint due to WMI or otherwise. ";
  EXPECT_EQ(machine_id(), prefix + "FileNotFound: Could not find the files containing the System ID");

  std::filesystem::create_directories(p_.dbus_machine_id);  // exists, cannot be read as a file
  write_file(p_.etc_machine_id, MACHINE_ID);
  EXPECT_EQ(machine_id(), prefix + "Is a directory");
}

TEST(Fingerprint, RealMachine) {
  reset_paths_for_tests();
  const std::string id = machine_id();
  EXPECT_TRUE(cloud_test::is_hex64(id)) << id;
  EXPECT_EQ(machine_id(), id);
}

}  // namespace
}  // namespace velmora::parts::system_info
