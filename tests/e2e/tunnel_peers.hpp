// The peers of the agent's two tunnels in an end-to-end test: a remote-shell client on the
// broker's terminal topics, and a local HTTP service on the device for relayed requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "terminal/frame.hpp"
#include "terminal/noise.hpp"
#include "tests/e2e/cloud_side.hpp"

namespace velmora::e2e {

edge_terminal::Bytes bytes_of(const std::string& s);
std::string text_of(const edge_terminal::Bytes& b);

// The Noise public key the agent advertised in its last login, or nothing.
std::optional<edge_terminal::Bytes> advertised_noise_key(const CloudSide& cloud);

// A remote-shell client as the cloud's user runs it: envelopes published on the terminal
// requests topic, the agent's envelopes read from what it produced on the responses topic.
class ShellClient {
 public:
  ShellClient(fakes::FakeBroker& broker, edge_terminal::Bytes agent_key, std::uint8_t tunnel);

  // The Noise NK handshake against the agent's advertised key.
  bool handshake();

  void send(edge_terminal::frame::AppFrameType type, const std::string& sid, const edge_terminal::Bytes& payload = {});

  // Opens a session with a fresh capability token; gives the OpenAck status (-1 for none).
  int open(const std::string& sid);

  // Output of the session until `re` matches it; its first group, or "" on time-out.
  std::string wait_output(const std::string& sid, const std::string& re, std::chrono::milliseconds limit = 20s);

  bool closed(const std::string& sid) const { return closed_.count(sid) > 0; }

  // The next application frame of this tunnel (shell output is collected on the way).
  std::optional<edge_terminal::frame::AppFrame> frame(
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + 20s);

 private:
  void publish(edge_terminal::frame::EnvelopeKind kind, const edge_terminal::Bytes& payload);

  // The payload of the next envelope of this tunnel that the agent produced.
  std::optional<edge_terminal::Bytes> next(
      edge_terminal::frame::EnvelopeKind kind,
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + 20s);

  fakes::FakeBroker& broker_;
  edge_terminal::Bytes agent_key_;
  edge_terminal::frame::TunnelId id_{};
  std::size_t seen_ = 0;
  std::optional<edge_terminal::noise::NoiseSession> noise_;
  std::map<std::string, std::string> output_;
  std::set<std::string> closed_;
};

// A local HTTP service on the device: answers every request with what it received.
class EchoService {
 public:
  EchoService();
  ~EchoService();
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }

 private:
  void serve();

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A local HTTP service on the device that takes connections and never answers: each is held
// until its client hangs up.
class SilentService {
 public:
  SilentService();
  ~SilentService();
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections open now, and the most that were open at once.
  int open() const { return open_; }
  int peak() const { return peak_; }

 private:
  void serve();

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> open_{0};
  std::atomic<int> peak_{0};
  std::thread thread_;
};

}  // namespace velmora::e2e
