// Stand-in for the program-channel service: the WebSocket peer behind the URLs of the
// channel grants. Accepts connections on 127.0.0.1 (ws, or wss with the test PKI) on any
// path, records every frame per connection with its path, answers Pings with Pongs unless
// told not to, sends text frames to a connection and drops connections on demand.
//
// Give the agent url("/some/path") as a grant's "url". Thread-safe; runs its own I/O thread
// (see WsTestServer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/ws_test_server.hpp"

namespace velmora::fakes {

struct ChannelConnection {
  std::uint64_t id = 0;
  std::string path;   // as requested, without the query
  std::string query;  // as requested, still encoded
  bool open = false;
  std::vector<WsFrame> frames;  // everything received, in order
};

class FakeChannelService {
 public:
  struct Options {
    bool tls = false;
    // Port on 127.0.0.1; 0 takes a free one.
    std::uint16_t port = 0;
  };

  FakeChannelService();
  explicit FakeChannelService(Options options);
  ~FakeChannelService();
  FakeChannelService(const FakeChannelService&) = delete;
  FakeChannelService& operator=(const FakeChannelService&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;                  // "ws://127.0.0.1:<port>" or "wss://..."
  std::string url(std::string_view path) const;  // base_url() + path

  std::vector<ChannelConnection> connections() const;
  // Connections opened on this path (without query), oldest first.
  std::vector<ChannelConnection> connections(std::string_view path) const;
  // Text frames received on this path, over all its connections, in order.
  std::vector<std::string> texts(std::string_view path) const;

  // Whether Pings are answered with Pongs (default true): for every open connection and
  // every later one, or for one connection.
  void answer_pings(bool answer, std::optional<std::uint64_t> connection = std::nullopt);
  // Stops taking frames off the sockets (nothing recorded or answered) until un-stalled.
  void stall(bool stalled, std::optional<std::uint64_t> connection = std::nullopt);
  // Sends a text frame on one connection, or on every open connection of a path.
  void send_text(std::uint64_t connection, std::string text);
  void send_text_to_path(std::string_view path, std::string text);
  // Ends one connection, or every open one, without a closing handshake.
  void drop(std::optional<std::uint64_t> connection = std::nullopt);
  // Closing handshake from the service's side.
  void close(std::uint64_t connection, std::uint16_t code = 1000, std::string reason = {});
  // Refuse new connections with this HTTP status at the upgrade; 0 accepts again.
  void refuse_connections(int status);

  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::fakes
