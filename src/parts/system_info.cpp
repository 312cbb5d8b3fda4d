/*
 * Collects the device facts the login reports: kernel identification from "uname", the kernel
 * configuration file, and processor facts parsed out of /proc/cpuinfo text. The parsers for
 * cpuinfo text share three helpers: line splitting, "key : value" splitting and whitespace
 * trimming. They return views into the caller's text. UTF-8 checking and lossy repair share a
 * single sequence decoder. File locations come from paths(), which a mutex guards so that tests
 * can swap them while other threads read.
 */
#include "parts/system_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "parts/durations.hpp"
#include "platform/process.hpp"
#include "platform/timing.hpp"

namespace velmora::parts::system_info {

namespace {

// Guards g_test_paths so that a set or reset in a test never races a reader in paths().
std::mutex g_paths_mutex;
std::optional<SystemPaths> g_test_paths;

constexpr std::string_view WHITESPACE = " \t\r\n\v\f";

// An all-whitespace input gives an empty view; the result points into `s`, so `s`'s storage must
// outlive it.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(WHITESPACE);
  return s.substr(first, last - first + 1);
}

// One "key : value" line of /proc/cpuinfo: the key is the text before the first colon, the
// value the text after the last colon, both trimmed. Lines without a colon have no value.
struct CpuinfoLine {
  std::string_view key;
  std::string_view value;
};

std::optional<CpuinfoLine> split_line(std::string_view line) {
  const auto first = line.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = line.rfind(':');
  return CpuinfoLine{trim(line.substr(0, first)), trim(line.substr(last + 1))};
}

// Calls f(line) for each line, without its line feed.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  // `f` returns false to stop early; a last line without a line feed is still visited, but text
  // ending in a line feed yields no trailing empty line.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = text.substr(0, nl);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

struct Implementer {
  unsigned code;
  std::string_view name;
};

// Searched front to back by implementer_name; an unlisted code gives an empty name.
constexpr std::array<Implementer, 18> IMPLEMENTERS = {{
    {0x41, "ARM"},
    {0x42, "Broadcom"},
    {0x43, "Cavium"},
    {0x44, "DEC"},
    {0x46, "FUJITSU"},
    {0x48, "HiSilicon"},
    {0x49, "Infineon"},
    {0x4D, "Motorola/Freescale"},
    {0x4E, "NVIDIA"},
    {0x50, "APM"},
    {0x51, "Qualcomm"},
    {0x53, "Samsung"},
    {0x56, "Marvell"},
    {0x61, "Apple"},
    {0x66, "Faraday"},
    {0x69, "Intel"},
    {0x70, "Phytium"},
    {0xC0, "Ampere"},
}};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 prefix of a sequence starting at `p` (at most `n` bytes), and
// whether it is a complete character. An invalid lead byte gives (0, false).
std::pair<std::size_t, bool> utf8_sequence(const unsigned char* p, std::size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {1, true};
  std::size_t len = 0;
  // The narrowed second-byte bounds after E0, ED, F0 and F4 reject overlong forms, UTF-16
  // surrogates and code points above U+10FFFF, as the UTF-8 standard requires.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF can never start a character.
    return {0, false};
  }
  std::size_t i = 1;
  // Example: E2 82 at the end of the input gives len 3, and 82 is in range; the loop stops at n =
  // 2 and returns (2, false), a truncated character. E0 80 fails at once with (1, false) because
  // 80 is below A0.
  for (; i < len && i < n; ++i) {
    const unsigned char b = p[i];
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return {i, false};
  }
  return {i, i == len};
}

}  // namespace

// Returns a copy, so a caller keeps one consistent set even if a test swaps the paths afterwards.
SystemPaths paths() {
  std::lock_guard lk(g_paths_mutex);
  return g_test_paths ? *g_test_paths : SystemPaths{};
}

void set_paths_for_tests(SystemPaths p) {
  std::lock_guard lk(g_paths_mutex);
  g_test_paths = std::move(p);
}

void reset_paths_for_tests() {
  std::lock_guard lk(g_paths_mutex);
  g_test_paths.reset();
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Kernel configurations are hundreds of kilobytes of ASCII: skip it eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    // The remaining length bounds the decoder, so a sequence cut off by the end of the input is
    // reported incomplete and fails.
    const auto [len, complete] = utf8_sequence(p + i, bytes.size() - i);
    if (!complete) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto [len, complete] = utf8_sequence(p + i, bytes.size() - i);
    if (complete) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      // The longest valid start of a sequence is replaced as one unit.
      out.append(REPLACEMENT);
      // An invalid lead byte (len 0) still advances one byte. E0 80 thus becomes two U+FFFD
      // characters: one for E0 via (1, false), then one for 80 via (0, false).
      i += len == 0 ? 1 : len;
    }
  }
  return out;
}

std::size_t count_physical_cores(std::string_view cpuinfo) {
  // The "pair:" and "processor:" prefixes keep a pair key and a processor key from ever
  // coinciding. Two hyperthread blocks that both say physical id 0 and core id 0 collapse to one
  // entry.
  std::set<std::string> cores;
  std::optional<std::string_view> physical_id, core_id, processor;
  // Resetting after each block stops a field of one block from pairing with a field of the next.
  auto close_block = [&] {
    if (physical_id && core_id) {
      cores.insert("pair:" + std::string(*physical_id) + ":" + std::string(*core_id));
    } else if (processor) {
      cores.insert("processor:" + std::string(*processor));
    }
    physical_id.reset();
    core_id.reset();
    processor.reset();
  };
  for_each_line(cpuinfo, [&](std::string_view line) {
    if (trim(line).empty()) {
      close_block();
      return true;
    }
    const auto kv = split_line(line);
    if (!kv) return true;
    if (kv->key == "physical id") {
      physical_id = kv->value;
    } else if (kv->key == "core id") {
      core_id = kv->value;
    } else if (kv->key == "processor") {
      processor = kv->value;
    }
    return true;
  });
  // Counts the last block, which need not be followed by an empty line.
  close_block();
  return cores.size();
}

std::string_view implementer_name(std::string_view code) {
  code = trim(code);
  // Requires a "0x" or "0X" prefix and at least one digit after it.
  if (code.size() < 3 || code[0] != '0' || (code[1] != 'x' && code[1] != 'X')) return {};
  unsigned value = 0;
  for (const char c : code.substr(2)) {
    const int d = hex_digit(c);
    // Rejects further digits once the value exceeds 0xFFFF, so `value * 16` cannot overflow an
    // unsigned.
    if (d < 0 || value > 0xFFFF) return {};
    value = value * 16 + static_cast<unsigned>(d);
  }
  for (const auto& imp : IMPLEMENTERS) {
    if (imp.code == value) return imp.name;
  }
  return {};
}

std::string processor_vendor(std::string_view cpuinfo) {
  std::optional<std::string_view> vendor_id, model_name, implementer, part;
  // The scan stops as soon as either pair is complete, so whichever pair completes first decides
  // the result.
  for_each_line(cpuinfo, [&](std::string_view line) {
    if (const auto kv = split_line(line)) {
      if (kv->key == "vendor_id") {
        vendor_id = kv->value;
      } else if (kv->key == "model name") {
        model_name = kv->value;
      } else if (kv->key == "CPU implementer") {
        implementer = kv->value;
      } else if (kv->key == "CPU part") {
        part = kv->value;
      }
    }
    // Checked after every line, including lines without a colon.
    const bool done = (vendor_id && model_name) || (implementer && part);
    return !done;
  });
  if (implementer && part) return std::string(implementer_name(*implementer));
  return vendor_id ? std::string(*vendor_id) : std::string();
}

platform::Result<UnameInfo> get_uname_info() {
  UnameInfo info;
  // Runs "-a" before "-r"; the first command that cannot run returns its error, and partial output
  // is discarded.
  std::array<std::pair<const char*, std::string*>, 2> runs = {{{"-a", &info.all}, {"-r", &info.release}}};
  for (auto& [arg, out] : runs) {
    auto result =
        platform::run_command("uname", {arg}, platform::ProcessOptions::with_table_timeout(durations::UNAME_TIMEOUT));
    if (!result) return result.error();
    *out = utf8_lossy(result->out);
  }
  return info;
}

platform::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::Error{std::strerror(errno)};
  // Files under /proc report a size of 0, so the size is only a first guess.
  struct stat st {};
  // The buffer is the fstat size plus 4096 spare bytes, so a regular file usually ends with one
  // full read and then a zero-length read.
  const std::size_t guess = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::string text(guess + 4096, '\0');
  std::size_t used = 0;
  for (;;) {
    // A full buffer doubles: a /proc file of 10,000 bytes grows from 4096 to 8192 to 16384 bytes
    // before end of file.
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    // A read interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return platform::Error{std::strerror(err)};
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  return text;
}

platform::Result<std::string> get_kernel_config(std::string_view release) {
  // Trimming drops the line feed that "uname -r" output keeps: "6.1.0\n" gives "config-6.1.0".
  const auto path = paths().boot_dir / ("config-" + std::string(trim(release)));
  struct stat st {};
  // Any stat failure, not only a missing file, reports this fixed message.
  if (::stat(path.c_str(), &st) != 0) return platform::Error{"Kernel config not found"};
  auto text = read_whole_file(path);
  if (!text) return text.error();
  if (!is_valid_utf8(*text)) return platform::Error{"stream did not contain valid UTF-8"};
  return std::move(text).value();
}

}  // namespace velmora::parts::system_info
