#include "parts/cc/program_control.hpp"

#include <elf.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "auto_update_script.hpp"
#include "parts/durations.hpp"
#include "parts/settings.hpp"
#include "parts/system_info.hpp"
#include "platform/process.hpp"
#include "platform/timing.hpp"

namespace velmora::parts::cc::program_control {

namespace {

// Invalid UTF-8 replaced, surrounding white space removed.
std::string clean_text(std::string_view in) {
  const std::string out = system_info::utf8_lossy(in);
  const auto first = out.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of(" \t\r\n\v\f");
  return out.substr(first, last - first + 1);
}

std::string exit_status_text(const platform::ProcessOutput& output) {
  return output.signaled ? "signal: " + std::to_string(output.exit_code)
                         : "exit status: " + std::to_string(output.exit_code);
}

// A downloaded replacement must be a 64-bit little-endian ELF executable for the processor this
// agent is built for; the updater checks it before it runs it.
#if defined(__x86_64__)
constexpr int BUILD_ELF_MACHINE = EM_X86_64;
#elif defined(__aarch64__)
constexpr int BUILD_ELF_MACHINE = EM_AARCH64;
#else
#error "unknown processor architecture: add its ELF machine number to BUILD_ELF_MACHINE"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the updater accepts little-endian executables only");

// The update base address goes into the root-run script inside double quotes: only "https://"
// and a host, with URL characters that the shell leaves alone there, are accepted.
bool is_plain_https_address(std::string_view address) {
  static constexpr std::string_view scheme = "https://";
  static constexpr std::string_view allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!&()*+,;=%";
  if (!address.starts_with(scheme) || address.size() == scheme.size()) return false;
  return address.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace

std::string render_auto_update_script(std::string_view update_base) {
  std::string script(AUTO_UPDATE_SCRIPT_TEMPLATE);
  const auto fill = [&](std::string_view placeholder, std::string_view value) {
    for (auto pos = script.find(placeholder); pos != std::string::npos; pos = script.find(placeholder, pos)) {
      script.replace(pos, placeholder.size(), value);
      pos += value.size();
    }
  };
  fill("{{UPGRADE_CHECK_HOST}}", update_base);
  fill("{{AGENT_ELF_MACHINE}}", std::to_string(BUILD_ELF_MACHINE));
  return script;
}

void log_command_failure(std::string_view context, const platform::ProcessOutput& output) {
  spdlog::error("{}. status={} stdout='{}' stderr='{}'", context, exit_status_text(output), clean_text(output.out),
                clean_text(output.err));
}

void handle_self_update_message() { handle_self_update_message(AUTO_UPDATE_SCRIPT_PATH, settings::get().update_base); }

void handle_self_update_message(const std::string& script_path, std::string_view update_base) {
  spdlog::info("Received self-update request. Writing update script and spawning systemd unit.");

  if (!is_plain_https_address(update_base)) {
    spdlog::error("Could not write auto-update script to {}: {}", script_path,
                  "the update base address is not a plain https:// address");
    return;
  }
  const std::string script = render_auto_update_script(update_base);

  // The script runs as root from a world-writable directory: whatever sits at its path (a
  // planted link, another user's file) is removed, and the file is made anew, by us alone,
  // without following a link.
  // A path that cannot be cleared makes the exclusive create fail, which reports why.
  (void)::unlink(script_path.c_str());
  const int fd = ::open(script_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  bool written = fd >= 0 && ::fchmod(fd, 0700) == 0;
  int error = written ? 0 : errno;
  for (std::size_t done = 0; written && done < script.size();) {
    const ssize_t n = ::write(fd, script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (fd >= 0 && ::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    spdlog::error("Could not write auto-update script to {}: {}", script_path, std::strerror(error));
    return;
  }

  const auto chmod = platform::run_command(
      "chmod", {"+x", script_path}, platform::ProcessOptions::with_table_timeout(durations::UPDATER_CHMOD_TIMEOUT));
  if (!chmod) {
    spdlog::error("Failed to run chmod for auto-update script: {}", chmod.error().message);
    return;
  }
  if (!chmod->success()) {
    log_command_failure("Failed to make auto-update script executable", *chmod);
    return;
  }

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long millis = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  const std::string unit = "tavrilo-auto-update-" + std::to_string(::getpid()) + "-" + std::to_string(millis);
  const auto run = platform::run_command(
      "systemd-run", {"--unit=" + unit, "--collect", "--description=Tavrilo agent auto update", script_path},
      platform::ProcessOptions::with_table_timeout(durations::UPDATER_START_TIMEOUT));
  if (!run) {
    spdlog::error("Failed to run systemd-run for auto-update: {}", run.error().message);
    return;
  }
  if (!run->success()) {
    log_command_failure("Failed to start auto-update systemd unit", *run);
    return;
  }
  spdlog::info("Auto-update systemd unit '{}' started successfully.", unit);
}

}  // namespace velmora::parts::cc::program_control
