// The device an end-to-end test runs the built agent on.
//
// The agent runs as a device runs it: installed at /opt/tavrilo/agent/agent, started there with
// "start", its configuration in config/default.yml, the real Docker engine on its default socket,
// `sudo`, `systemd-run`, `service`, `ip` and `logger` on PATH. What is fixed on a device is the
// test's own here: a private mount namespace (held by a process of the rig, so files survive
// the agent's restarts) has tmpfs over /opt, /etc/wireguard, /run, /tmp and /root (the engine's socket,
// the test CA and the rig's own directory bound back in), and the fake commands over
// /usr/local/sbin, first on every PATH (the updater script's fixed PATH included). Commands run
// through the fake `sudo` and `ip` act in a network namespace of their own, so `wg-quick` and
// `sysctl` bring up a real WireGuard interface without touching the machine's network. The
// agent itself stays in the machine's network and reaches the stand-ins on 127.0.0.1.
//
// Every fake command appends one line to calls() (its name and arguments, tab-separated) and
// then: `sudo` and `ip` run the real command in the network namespace; `systemd-run` starts the
// script it is given in the background (as systemd would, outside the agent) and answers 0;
// `service` and `logger` only record.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Why the device cannot be set up here (not root, no namespaces, no engine), or nothing.
std::optional<std::string> device_unavailable();
// Why a WireGuard interface cannot come up in the device's network namespace (wg-quick,
// wireguard-go or the tun device missing), or nothing.
std::optional<std::string> wireguard_unavailable();

// Build products the tests run.
fs::path build_dir();
fs::path agent_binary();         // the installed agent's program
fs::path scaled_agent_binary();  // the same with TAVRILO_TIME_SCALE honoured

// A free TCP port on 127.0.0.1.
std::uint16_t free_port();
// A free TCP port below the range the system hands out to outgoing connections, for a peer
// that goes away and comes back on the same port: while it is away, no outgoing connection
// (the agent's own attempts to reach it included) can take its port.
std::uint16_t stable_port();

// In a forked child before exec: closes every descriptor from `from` on, so that no socket of
// the test (a stand-in's listener, say) lives on in the child and keeps its port after the
// stand-in is gone.
void close_descriptors_from(int from);

// Polls `condition` every 20 ms until it holds or `timeout` passes; gives its last value.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

struct HttpAnswer {
  int status = 0;
  std::string body;
};
// A GET on 127.0.0.1; nothing when no complete answer came within `timeout`.
std::optional<HttpAnswer> http_get(std::uint16_t port, const std::string& target, std::chrono::milliseconds timeout);

struct Call {
  std::string name;
  std::vector<std::string> args;
};

class Device {
 public:
  struct Options {
    // The program that is installed and started; the scaled one by default.
    fs::path binary = scaled_agent_binary();
    // Factor for the agent's durations table (scaled binary only).
    double time_scale = 0.1;
    std::string log_level = "info";
  };

  Device();
  explicit Device(Options options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const Options& options() const { return options_; }

  // A path of the device as the test reaches it (through the namespace holder's root).
  fs::path path(const fs::path& device_path) const;
  std::string read(const fs::path& device_path) const;
  void write(const fs::path& device_path, const std::string& text) const;
  bool exists(const fs::path& device_path) const;

  // config/default.yml of the installed agent.
  std::string config() const;
  void write_config(const std::string& yaml) const;
  // A scalar of the configuration as text ("" when absent or when the file does not parse).
  std::string config_value(const std::string& key) const;

  // Environment given to the agent (on top of PATH, HOME and SSL_CERT_FILE).
  void set_env(const std::string& name, const std::string& value);

  // Starts the installed agent (a further start after a kill restarts it). Its standard error
  // goes to log(), which keeps every run's lines.
  void start();
  // Ends the agent with SIGKILL and reaps it.
  void kill();
  bool running();
  pid_t pid() const { return agent_; }

  // Everything the agent wrote so far, over all runs; log_size() marks a point to search from.
  std::string log() const;
  std::size_t log_size() const;
  // The last `n` bytes of the log (for failure messages).
  std::string log_tail(std::size_t n = 6000) const;
  // Waits until `text` is in the log after `from`; false on time-out or when the agent ended.
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0);
  // Number of occurrences of `text` in the log after `from`.
  std::size_t count_log(const std::string& text, std::size_t from = 0) const;

  // Calls of the fake commands, in order; only those of `name` when given.
  std::vector<Call> calls(const std::string& name = {}) const;
  // Output of the scripts started by the fake systemd-run.
  std::string background_output() const;

  // Runs a command in the device's namespaces (mount, and network when `in_netns`); gives its
  // exit status and puts its standard output and error into `out`.
  int run(const std::vector<std::string>& argv, std::string* out = nullptr, bool in_netns = true) const;

  // The agent's local web page ("/state", "/apps"); the port is in the configuration.
  std::uint16_t http_port() const { return http_port_; }
  std::optional<HttpAnswer> get(const std::string& target, std::chrono::milliseconds timeout = 5s) const;

  // Scales a duration of the agent's table as the agent does.
  std::chrono::milliseconds scaled(std::chrono::milliseconds d) const;

 private:
  void set_up();
  void write_fake_commands() const;
  void end_namespace_processes();

  Options options_;
  fs::path dir_;  // on the machine, visible inside the namespace too
  pid_t holder_ = -1;
  pid_t netns_ = -1;
  pid_t agent_ = -1;
  std::uint16_t http_port_ = 0;
  std::map<std::string, std::string> env_;
};

}  // namespace velmora::e2e
