// Stand-in for the cloud's message broker: the Apache Pulsar WebSocket API on 127.0.0.1,
// over wss (test PKI) by default.
//
// Paths (tenant and namespace are free; the base addresses below fix them for the agent):
//   consumer  /ws/v2/consumer/persistent/<tenant>/<namespace>/<topic>/<subscription>?<query>
//   producer  /ws/v2/producer/persistent/<tenant>/<namespace>/<topic>?<query>
// Anything else is refused with 404 at the upgrade. Give the agent consumer_base() and
// producer_base() as its gateway base addresses; it appends "/<topic>/<subscription>?..." or
// "/<topic>?...".
//
// Topics are named "<tenant>/<namespace>/<topic>"; the methods below also take the bare
// topic name, which means the broker's default tenant and namespace.
//
// Delivery: a published message goes to one open consumer of its topic (the oldest), as
// the text frame {"messageId": id, "payload": Base64, "properties": {}, "publishTime": ...};
// while the topic has no open consumer it is held and delivered to the next one that
// connects. Nothing is redelivered. Every text frame a consumer sends is recorded as an
// acknowledgement, as received. Every text frame a producer sends is recorded as produced
// and answered with the receipt {"result":"ok","messageId":id,"context":...} (context only
// when the frame had one); a frame that is not a JSON object with a string "payload" is
// answered {"result":"error","errorMsg":...,"context":...}. Pings are answered with Pongs.
//
// Thread-safe; the broker runs its own I/O thread (see WsTestServer). The same broker runs
// as a process of its own, driven over standard input: tests/fakes_bin/fake_broker.cpp.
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

#include "tests/fakes/ws_test_server.hpp"

namespace velmora::fakes {

struct BrokerConnection {
  enum class Role { Consumer, Producer };
  std::uint64_t id = 0;
  Role role = Role::Consumer;
  std::string path;                                               // as requested
  std::string query;                                              // as requested, still encoded
  std::vector<std::pair<std::string, std::string>> query_params;  // decoded, in order
  std::string topic;                                              // "<tenant>/<namespace>/<topic>"
  std::string subscription;                                       // consumers only
  bool open = false;
  std::vector<WsFrame> received;  // every frame the connection sent to the broker

  // The first query value of that name.
  std::optional<std::string> param(std::string_view name) const;
};

struct ProducedMessage {
  std::uint64_t connection = 0;
  std::string topic;
  std::string frame;       // the text frame as received
  std::string payload;     // "payload" decoded from Base64 (empty when it was not valid)
  std::string context;     // "context", when given
  std::string message_id;  // the id the broker gave it
};

struct BrokerAck {
  std::uint64_t connection = 0;
  std::string topic;
  std::string subscription;
  std::string frame;       // the text frame as received
  std::string message_id;  // its "messageId" when it is a JSON object carrying a string one
};

class FakeBroker {
 public:
  struct Options {
    bool tls = true;
    std::string tenant = "tavrilo";
    std::string ns = "agents";
    // Server certificate and key for tls; empty means the test PKI's (test_pki()).
    std::filesystem::path cert, key;
    // Port on 127.0.0.1; 0 takes a free one.
    std::uint16_t port = 0;
    // When set, every message handed to a consumer and every acknowledgement is also appended
    // to this file as one JSON line, {"event": "delivered" or "ack", "topic", "messageId"},
    // written through before the next event: the record outlives a killed broker process.
    std::filesystem::path journal;
  };

  FakeBroker();
  explicit FakeBroker(Options options);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::uint16_t port() const;
  // "wss://127.0.0.1:<port>/ws/v2/consumer/persistent/<tenant>/<namespace>" (ws:// without tls).
  std::string consumer_base() const;
  std::string producer_base() const;
  // The full topic name for a bare one; a name holding "/" is returned unchanged.
  std::string topic_name(std::string_view topic) const;

  // Publishes a message (its bytes are Base64-encoded into "payload"); gives its id, the
  // given one or a fresh opaque one.
  std::string publish(std::string_view topic, std::string_view message,
                      std::optional<std::string> message_id = std::nullopt);
  // Delivers `frame` to the topic's consumer exactly as given (for malformed envelopes).
  void publish_raw(std::string_view topic, std::string frame);
  // Messages published or held for the topic and not yet handed to a consumer.
  std::size_t pending(std::string_view topic) const;

  std::vector<BrokerConnection> connections() const;
  std::vector<BrokerConnection> consumers(std::string_view topic) const;
  std::vector<BrokerConnection> producers(std::string_view topic) const;
  // Everything producers sent on the topic (all topics when empty), in order.
  std::vector<ProducedMessage> produced(std::string_view topic = {}) const;
  // Every acknowledgement frame, in order.
  std::vector<BrokerAck> acks() const;
  // Upgrade requests that were refused, with the status given.
  std::vector<std::pair<WsUpgradeRequest, int>> refused() const;

  // Refuse every new connection with this HTTP status at the upgrade; 0 accepts again.
  void refuse_connections(int status);
  // Whether producer frames are answered with receipts (default true).
  void set_receipts(bool on);
  // Stalled connections take nothing more off their sockets: no frame is recorded or
  // answered, pongs included. Applies to the given connection, or to every open one and
  // every later one when none is given.
  void stall(bool stalled, std::optional<std::uint64_t> connection = std::nullopt);
  // Whether Pings are answered (default true); same scope as stall().
  void answer_pings(bool answer, std::optional<std::uint64_t> connection = std::nullopt);
  // Closing handshake from the broker's side, on one or every open connection.
  void close_connections(std::uint16_t code = 1000, std::string reason = {},
                         std::optional<std::uint64_t> connection = std::nullopt);
  // Ends one or every open connection without a closing handshake.
  void drop_connections(std::optional<std::uint64_t> connection = std::nullopt);
  // Sends a Ping from the broker on one or every open connection.
  void send_ping(std::string payload = {}, std::optional<std::uint64_t> connection = std::nullopt);

  // Test-thread waits (poll until the condition holds or the time-out passes).
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::fakes
