// The WireGuard cloud link: the cloud calls and the interface commands, and the update that
// reports the routing table, installs the cloud's configuration and restarts the interface.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace velmora::parts::cc {

inline constexpr const char* WIREGUARD_INTERFACE = "tavrilo0";
inline constexpr const char* WIREGUARD_CONFIG_PATH = "/etc/wireguard/tavrilo0.conf";

// True from 05:00:00 up to and including 05:02:59 local time: no update runs then.
bool in_wireguard_quiet_window(const std::tm& local_time);

// Where the update writes and what time it believes it is (tests change both).
struct WireguardUpdateOptions {
  std::string config_path = WIREGUARD_CONFIG_PATH;
  std::function<std::tm()> local_time;  // empty: the system's local time
};

// The whole update (reports the routes, fetches and installs the configuration, notifies the
// cloud). Runs as a detached task.
boost::asio::awaitable<void> get_latest_wireguard_config(WireguardUpdateOptions options = {});

// Logs that a command asked for it and starts get_latest_wireguard_config as a detached task
// on `executor`'s context; returns at once.
void handle_request_to_get_latest_wireguard_config(const boost::asio::any_io_executor& executor);

// Installs the Base64 configuration file (atomically and durably, mode 0600) and restarts the
// interface; true only when the file was written and the interface came up. When the file
// cannot be written the old one stays and the interface is left down. `config_path` is the
// file to write (tests).
boost::asio::awaitable<bool> update_wireguard_config(std::string config_base64,
                                                     std::string config_path = WIREGUARD_CONFIG_PATH);

namespace wireguard {

// POST "/agent/authenticated/local-state" with the routing table: the status, or the error text.
struct CallOutcome {
  std::optional<int> status;  // no value: no answer
  std::string error;          // the transport error's text when there was no answer
  std::string body;
};
boost::asio::awaitable<CallOutcome> api_req_push_local_state_to_cloud(std::string local_state_json);
// GET "/agent/authenticated/cloud-link/config".
boost::asio::awaitable<CallOutcome> api_req_get_wireguard_config();

// "ip link show" then "sudo wg-quick down"; false when the interface is absent or the command fails.
bool bring_down_wireguard_interface(const std::string& name);
// "sudo wg-quick up".
bool bring_up_wireguard_interface(const std::string& name);
// "sudo sysctl net.ipv4.ip_forward=1".
void enable_packet_forwarding();

}  // namespace wireguard

}  // namespace velmora::parts::cc
