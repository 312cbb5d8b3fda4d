// A small WebSocket server for tests, on 127.0.0.1 (ws, or wss with the test PKI), with its
// framing written out by hand so that a test can do what a well-behaved library would not:
// withhold pongs, stop reading, send frames of any size or fragmentation, drop a connection
// without a closing handshake, refuse the upgrade with any HTTP status.
//
// It runs its own I/O thread; every method is thread-safe. Callbacks run on that thread and
// must not block. Blocking waits (wait_until) are for the test's thread, never for a thread
// that runs the code under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::fakes {

// One message or control frame received from a client (fragments already joined).
struct WsFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string data;              // payload, or the close reason
  std::uint16_t close_code = 0;  // Close only; 0 when the frame carried no code
};

std::string_view to_string(WsFrame::Kind kind);

struct WsUpgradeRequest {
  std::string target;  // as sent: path and query
  std::string path;    // target before "?"
  std::string query;   // target after "?", still encoded; empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

class WsTestServer;

// One accepted connection. Handles stay valid after the connection has ended; once the
// server is destroyed they may only be released.
class WsServerConnection {
 public:
  struct State;
  explicit WsServerConnection(std::shared_ptr<State> state);

  std::uint64_t id() const;
  const WsUpgradeRequest& request() const;
  std::vector<WsFrame> frames() const;  // everything received, in order
  bool closed() const;                  // the TCP connection is gone

  void send_text(std::string text);
  void send_binary(std::string bytes);
  void send_ping(std::string payload = {});
  void send_pong(std::string payload = {});
  // Sends a Close frame; the connection ends when the client answers (or drop() is called).
  void send_close(std::uint16_t code = 1000, std::string reason = {});
  // Bytes as given, e.g. from encode_frame(), for oversized or fragmented frames.
  void send_raw(std::string bytes);
  // Closes the TCP connection at once, without a closing handshake.
  void drop();
  // Whether received Pings are answered with a Pong of the same payload (default true).
  void set_answer_pings(bool answer);
  // A stalled connection takes nothing more off the socket: no frame is recorded or
  // answered (pings included) until it is un-stalled. Sending still works.
  void set_stalled(bool stalled);

 private:
  std::shared_ptr<State> state_;
};

using WsConnectionPtr = std::shared_ptr<WsServerConnection>;

class WsTestServer {
 public:
  struct Options {
    bool tls = false;
    // Server certificate and key for tls; empty means the test PKI's (test_pki()).
    std::filesystem::path cert, key;
    // Port on 127.0.0.1; 0 takes a free one. A given port lets a test bring a peer back
    // where the agent expects it.
    std::uint16_t port = 0;
  };

  // 0 accepts the upgrade; any other value refuses it with that HTTP status.
  using Decide = std::function<int(const WsUpgradeRequest&)>;
  using OnOpen = std::function<void(const WsConnectionPtr&)>;
  using OnFrame = std::function<void(const WsConnectionPtr&, const WsFrame&)>;
  using OnClosed = std::function<void(const WsConnectionPtr&)>;

  struct Handlers {
    Decide decide;
    OnOpen on_open;
    OnFrame on_frame;
    OnClosed on_closed;
  };

  explicit WsTestServer(Options options);
  WsTestServer(Options options, Handlers handlers);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>" or "wss://127.0.0.1:<port>".
  std::string base_url() const;

  // Accepted connections in order of arrival (open and ended).
  std::vector<WsConnectionPtr> connections() const;
  // Upgrade requests that were refused, with the status given.
  std::vector<std::pair<WsUpgradeRequest, int>> refused() const;
  // Ends every open connection without a closing handshake.
  void drop_all();

  // Polls `condition` until it holds or `timeout` has passed; gives its last value. The
  // time-out is lengthened by platform::timing::test_slowdown() (tests under an emulator).
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // A server-to-client frame (unmasked). opcode: 0 continuation, 1 text, 2 binary, 8 close,
  // 9 ping, 10 pong.
  static std::string encode_frame(std::uint8_t opcode, std::string_view payload, bool fin = true);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::fakes
