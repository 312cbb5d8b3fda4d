/*
 * Refreshes the device's WireGuard cloud link on request: it reports local state, fetches a Base64
 * configuration file from the cloud, installs it, and restarts the interface through ip, wg-quick
 * and sysctl child processes. handle_request_to_get_latest_wireguard_config spawns
 * get_latest_wireguard_config detached. That coroutine skips the early-morning quiet window and
 * posts the local state, whose failure is only logged. It then fetches the configuration, runs
 * update_wireguard_config and, only when that succeeds, notifies the cloud that relay changes are
 * complete. Child-process commands run through run_blocking, and cloud answers are flattened into
 * CallOutcome values.
 */
#include "parts/cc/wireguard.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "parts/api/cloud_call.hpp"
#include "parts/api/get_local_state.hpp"
#include "parts/api/records.hpp"
#include "parts/durations.hpp"
#include "parts/errors.hpp"
#include "parts/system_info.hpp"
#include "platform/atomic_file.hpp"
#include "platform/blocking.hpp"
#include "platform/detached.hpp"
#include "platform/encoding.hpp"
#include "platform/json_record.hpp"
#include "platform/process.hpp"
#include "platform/timing.hpp"

namespace velmora::parts::cc {

namespace asio = boost::asio;
using errors::ErrorCode;

namespace {

// Options of a child that is killed when it runs past `limit`.
platform::ProcessOptions within(std::chrono::nanoseconds limit) {
  return platform::ProcessOptions::with_table_timeout(limit);
}

// A transport failure gives an empty status with the error text and an empty body. An answer gives
// its status and body with an empty error. Callers tell the two apart by testing status.
wireguard::CallOutcome outcome_of(const platform::Result<platform::HttpResponse>& answer) {
  if (!answer) return {std::nullopt, answer.error().message, {}};
  return {answer->status, {}, answer->body};
}

}  // namespace

bool in_wireguard_quiet_window(const std::tm& t) { return t.tm_hour == 5 && t.tm_min <= 2; }

namespace wireguard {

asio::awaitable<CallOutcome> api_req_push_local_state_to_cloud(std::string local_state_json) {
  co_return outcome_of(
      co_await api::authenticated_call("POST", "/agent/authenticated/local-state", std::move(local_state_json)));
}

asio::awaitable<CallOutcome> api_req_get_wireguard_config() {
  co_return outcome_of(co_await api::authenticated_call("GET", "/agent/authenticated/cloud-link/config"));
}

bool bring_down_wireguard_interface(const std::string& name) {
  // Checking for the interface first means an absent one, where ip exits non-zero, returns false
  // without running wg-quick down.
  const auto show = platform::run_command("ip", {"link", "show", name}, within(durations::IP_COMMAND_TIMEOUT));
  // A command that could not run or hit its limit logs an error code, then still falls through to
  // the info line and false.
  if (!show) {
    spdlog::error("{} - {}. Checked for interface {}", errors::code_text(ErrorCode::WireguardCheckFailed),
                  errors::message(ErrorCode::WireguardCheckFailed), name);
  }
  if (!show || !show->success()) {
    spdlog::info("Could not find interface {} to bring down.", name);
    return false;
  }
  const auto down = platform::run_command("sudo", {"wg-quick", "down", name}, within(durations::WG_QUICK_TIMEOUT));
  if (!down) {
    spdlog::error("{} - {}. {}", errors::code_text(ErrorCode::WireguardDownFailed),
                  errors::message(ErrorCode::WireguardDownFailed), down.error().message);
    return false;
  }
  // Two separate failure logs: a command that never completed reports the run error, while a
  // non-zero exit reports its stderr, decoded lossily.
  if (!down->success()) {
    spdlog::error("{} - {}. {}", errors::code_text(ErrorCode::WireguardDownFailed),
                  errors::message(ErrorCode::WireguardDownFailed), system_info::utf8_lossy(down->err));
    return false;
  }
  return true;
}

bool bring_up_wireguard_interface(const std::string& name) {
  const auto up = platform::run_command("sudo", {"wg-quick", "up", name}, within(durations::WG_QUICK_TIMEOUT));
  if (!up) {
    spdlog::error("{} - {}. {}", errors::code_text(ErrorCode::WireguardUpFailed),
                  errors::message(ErrorCode::WireguardUpFailed), up.error().message);
    return false;
  }
  if (!up->success()) {
    spdlog::error("{} - {}. {}", errors::code_text(ErrorCode::WireguardUpFailed),
                  errors::message(ErrorCode::WireguardUpFailed), system_info::utf8_lossy(up->err));
    return false;
  }
  return true;
}

void enable_packet_forwarding() {
  // The result is only logged; the caller has no way to learn whether forwarding was enabled.
  const auto r = platform::run_command("sudo", {"sysctl", "net.ipv4.ip_forward=1"}, within(durations::SYSCTL_TIMEOUT));
  if (r && r->success()) {
    spdlog::info("Kernel packet forwarding enabled");
  } else {
    spdlog::error("Could not enable kernel packet forwarding (second layer)");
  }
}

}  // namespace wireguard

asio::awaitable<bool> update_wireguard_config(std::string config_base64, std::string config_path) {
  // The interface commands wait for child processes: they run off the event loop.
  spdlog::info("Bringing down interface {}", WIREGUARD_INTERFACE);
  (void)co_await platform::run_blocking([] { return wireguard::bring_down_wireguard_interface(WIREGUARD_INTERFACE); });

  asio::steady_timer pause(co_await asio::this_coro::executor,
                           platform::timing::scaled(durations::WIREGUARD_RESTART_PAUSE));
  co_await pause.async_wait(asio::use_awaitable);

  // The file holds the device's private key and its way back to the cloud: it is replaced
  // atomically and durably, readable by its owner only. A write that fails leaves the old file
  // whole, and the interface is not brought up on it.
  bool written = false;
  bool write_failed = false;
  // When the Base64 text cannot be decoded, write_failed stays false. The interface is then
  // brought up on the existing file, but written is false, so the coroutine still returns false.
  if (const auto bytes = platform::encoding::base64_decode(config_base64)) {
    const platform::AtomicWriteOptions private_file{.create_mode = 0600, .mode = 0600, .durable = true};
    const auto stored = co_await platform::run_blocking(
        [&] { return platform::write_file_atomically(config_path, *bytes, private_file); });
    written = stored.ok();
    if (!written) {
      write_failed = true;
      spdlog::error("Could not update local Wireguard interface configuration file: {}. Interface {} stays down.",
                    stored.error().message, WIREGUARD_INTERFACE);
    }
  } else {
    spdlog::error("Could not update local Wireguard interface configuration file");
  }
  if (written) spdlog::info("Wireguard interface configuration file updated successfully");

  bool up = false;
  // The outcomes by case: a bad decode still tries to bring the interface up and returns false; a
  // failed write leaves it down and returns false; a good write returns whatever the bring-up
  // returned.
  if (!write_failed) {
    spdlog::info("Bringing up interface {}", WIREGUARD_INTERFACE);
    up = co_await platform::run_blocking([] { return wireguard::bring_up_wireguard_interface(WIREGUARD_INTERFACE); });
  }

  spdlog::info("Ensuring packet forwarding is enabled");
  // Forwarding is enabled on every path, even when the interface stays down.
  co_await platform::run_blocking([] { wireguard::enable_packet_forwarding(); });

  if (written && up) {
    spdlog::info("Wireguard interface restarted successfully");
    co_return true;
  }
  spdlog::error("Could not restart the local Wireguard interface");
  co_return false;
}

asio::awaitable<void> get_latest_wireguard_config(WireguardUpdateOptions options) {
  // Zero-initialised so the window check sees defined fields. The injected clock from options
  // replaces the system time when set.
  std::tm local{};
  if (options.local_time) {
    local = options.local_time();
  } else {
    const std::time_t now = std::time(nullptr);
    ::localtime_r(&now, &local);
  }
  if (in_wireguard_quiet_window(local)) co_return;

  spdlog::info("Initiating request to get latest Wireguard config.");

  // When no local state is produced, the push is skipped without a log line, and the configuration
  // fetch still goes ahead.
  if (auto state = co_await platform::run_blocking([] { return api::get_local_state::get_local_state(); })) {
    std::string body = api::to_json(*state);
    const auto pushed = co_await wireguard::api_req_push_local_state_to_cloud(std::move(body));
    const auto code = errors::code_text(ErrorCode::LocalStateNotificationFailed);
    const auto msg = errors::message(ErrorCode::LocalStateNotificationFailed);
    if (!pushed.status) {
      spdlog::error("{} - {}. Error: {}", code, msg, pushed.error);
    } else if (*pushed.status == 200) {
      spdlog::info("Informed cloud of local system state.");
    } else {
      // {:03} pads the status to three digits.
      spdlog::error("{} - {} Status code of {:03}.", code, msg, *pushed.status);
    }
  }

  const auto fetched = co_await wireguard::api_req_get_wireguard_config();
  const auto code = errors::code_text(ErrorCode::WireguardConfigFetchFailed);
  const auto msg = errors::message(ErrorCode::WireguardConfigFetchFailed);
  if (!fetched.status) {
    spdlog::error("{} - {}. Error: {}", code, msg, fetched.error);
    co_return;
  }
  if (*fetched.status != 200) {
    spdlog::error("{} - {}. Status code of {:03}.", code, msg, *fetched.status);
    co_return;
  }
  std::string config_file;
  const auto parsed = platform::json::parse_value(fetched.body);
  // The answer must be a JSON object whose wireguardConfigFile is a string. A missing key, or a
  // number or array in its place, stops the run here, before any interface is touched.
  if (!parsed || !parsed->is_object() || !parsed->contains("wireguardConfigFile") ||
      !(*parsed)["wireguardConfigFile"].is_string()) {
    spdlog::error("{} - {}. Error: {}", code, msg,
                  !parsed ? "the answer is not JSON" : "the answer has no text field \"wireguardConfigFile\"");
    co_return;
  }
  config_file = (*parsed)["wireguardConfigFile"].get<std::string>();

  // The Base64 text is passed on undecoded; update_wireguard_config decodes it.
  const bool updated = co_await update_wireguard_config(std::move(config_file), options.config_path);
  if (!updated) co_return;
  // Reached only when the file was written and the interface came up.
  co_await api::notify_relay_changes_completed();
}

void handle_request_to_get_latest_wireguard_config(const asio::any_io_executor& executor) {
  spdlog::info("Responding to request to get latest Wireguard config.");
  // Called with default options, so the real configuration path and system clock are used. This
  // function returns before the update starts running.
  asio::co_spawn(executor, get_latest_wireguard_config(), platform::detached_logged("WireGuard update"));
}

}  // namespace velmora::parts::cc
