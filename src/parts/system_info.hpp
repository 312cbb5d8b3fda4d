// Facts about the device that the login reports: kernel identification, kernel configuration,
// and the processor facts behind the machine fingerprint.
//
// Every fact is read afresh on each call (nothing is cached). The files are read through
// `SystemPaths`, which tests may point at fixture files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace velmora::parts::system_info {

// The processor architecture the agent was built for, named as Debian's package tools name it
// (`dpkg --print-architecture`). The login reports it and the cloud picks update downloads by
// it, so it is the build's own, never a fixed name.
inline constexpr std::string_view BUILD_ARCHITECTURE =
#if defined(__aarch64__)
    "arm64";
#elif defined(__x86_64__)
    "amd64";
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
    "armhf";
#elif defined(__arm__)
    "armel";
#elif defined(__i386__)
    "i386";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "ppc64el";
#elif defined(__s390x__)
    "s390x";
#else
#error "unknown processor architecture: add its Debian name to BUILD_ARCHITECTURE"
#endif

// Where the system facts are read from.
struct SystemPaths {
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path dbus_machine_id = "/var/lib/dbus/machine-id";
  std::filesystem::path etc_machine_id = "/etc/machine-id";
  std::filesystem::path ostype = "/proc/sys/kernel/ostype";
  // The kernel configuration is "<boot_dir>/config-<release>".
  std::filesystem::path boot_dir = "/boot";
};

// The paths in force (the real ones unless a test installed others).
SystemPaths paths();

// Test-only hook: reads the facts from other files until reset_paths_for_tests().
void set_paths_for_tests(SystemPaths paths);
void reset_paths_for_tests();

// The outputs of "uname -a" and "uname -r", untrimmed.
struct UnameInfo {
  std::string all;
  std::string release;
};

// Runs "uname -a" then "uname -r" (exit status ignored, invalid UTF-8 replaced). Fails when
// either command cannot be started.
platform::Result<UnameInfo> get_uname_info();

// The whole kernel configuration file for the given release (surrounding whitespace trimmed
// off the release). "Kernel config not found" when the file cannot be looked at; a read
// error or invalid UTF-8 is returned as the error.
platform::Result<std::string> get_kernel_config(std::string_view release);

// Number of distinct physical cores in a /proc/cpuinfo text: a block (blocks are separated by
// empty lines) with both "physical id" and "core id" counts as that pair, any other block as
// its "processor" value; blocks with none of these lines are not counted.
std::size_t count_physical_cores(std::string_view cpuinfo);

// The processor vendor text of a /proc/cpuinfo text: the implementer's name when both
// "CPU implementer" and "CPU part" lines come before both "vendor_id" and "model name" lines
// (empty for an unknown implementer), else the "vendor_id" value (empty when there is none).
std::string processor_vendor(std::string_view cpuinfo);

// The vendor name of an ARM implementer code such as "0x41"; empty when unknown.
std::string_view implementer_name(std::string_view code);

// The whole content of a file; the error text is the system's ("No such file or directory").
platform::Result<std::string> read_whole_file(const std::filesystem::path& path);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velmora::parts::system_info
