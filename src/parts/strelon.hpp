// The Strelon tunnel: HTTP requests from the cloud, carried over broker topics, relayed to web
// services on the device or its network, and their answers sent back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "parts/cc/cc_global.hpp"
#include "parts/strelon_budget.hpp"
#include "platform/channel.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"

namespace velmora::parts::strelon {

// The largest producer text sent; a bigger answer is replaced by a 502.
inline constexpr std::size_t RESPONSE_SIZE_LIMIT = 31'457'280;
// The bodies in memory at once (requests' bodies being sent, answers' bodies read, being
// encoded, or queued for the broker) hold at most as much as this many answers of the largest
// size.
inline constexpr std::size_t LARGEST_ANSWERS_AT_ONCE = 4;
// Requests under way at once, to one origin and in all; further ones are answered 503.
inline constexpr std::size_t REQUESTS_PER_ORIGIN = 16;
inline constexpr std::size_t REQUESTS_IN_FLIGHT = 64;
// An answer head with more fields is answered 502.
inline constexpr std::size_t ANSWER_HEADER_FIELDS = 256;

struct TunnelRequest {
  std::string request_id;
  std::string guid;
  std::string forward_url;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;  // Base64 of the body bytes
};

struct TunnelResponse {
  std::string request_id;
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;
  std::optional<std::vector<std::pair<std::string, std::string>>> header_pairs;
  std::optional<std::string> body;  // Base64 of the body bytes
};

using TunnelMessage = std::variant<TunnelRequest, TunnelResponse>;

// Compact JSON of a message: "type" first, then the members in their fixed order.
std::string to_json(const TunnelMessage& message);
// Strict reading of a message's JSON text.
platform::Result<TunnelMessage> parse_tunnel_message(std::string_view text);

struct Unwrapped {
  TunnelMessage message;
  std::string message_id;
};
// The inbound broker frame {"payload","messageId"}: the carried message and the broker's id.
platform::Result<Unwrapped> unwrap_from_pulsar(std::string_view text);

// The producer text {"payload":"<base64 of the message>","context":"<context>"}. Taking the
// message by value lets a caller hand over a large body instead of copying it.
std::string wrap_for_pulsar(TunnelMessage message, std::string_view context);

// The largest answer body that can still fit RESPONSE_SIZE_LIMIT once it is wrapped (Base64 in
// the answer's JSON, which is Base64 again in the producer text), with the smallest envelope
// an answer can have: an empty request id and no headers. A longer body is not read to its end.
std::size_t largest_relayed_body();

// The relay's bounds as the agent runs it: LARGEST_ANSWERS_AT_ONCE answers of the largest
// size, REQUESTS_PER_ORIGIN and REQUESTS_IN_FLIGHT.
std::shared_ptr<RelayBounds> make_relay_bounds();

// A producer text on its way to the writer, with the share of the relay's budget that its body
// holds until it has been written.
struct OutboundMessage {
  std::string text;
  RelayBudget::Lease lease{};
};
using OutboundQueue = platform::SharedChannel<OutboundMessage>;

// The link's outbound queue. Every holder of an OutboundSender keeps it open; when the last
// one is gone the queue closes, and the writer ends once it is drained.
class OutboundSender {
 public:
  explicit OutboundSender(OutboundQueue channel);
  // Waits for room; false when the queue was closed (its writer has ended).
  boost::asio::awaitable<bool> send(OutboundMessage message) const;
  const OutboundQueue& channel() const { return channel_; }

 private:
  struct Token;
  OutboundQueue channel_;
  std::shared_ptr<Token> token_;
};

// Performs one relayed request; every failure becomes a 400, 502 or 504 answer. The target must
// stay on forward_url's scheme, host and port; the request's framing (Content-Length and the
// hop-by-hop headers) is the relay's own; an answer head of more than ANSWER_HEADER_FIELDS
// fields, or a body longer than largest_relayed_body() (not read further), answers 502; a
// service silent for STRELON_SILENCE_LIMIT, or an answer not complete within
// STRELON_ANSWER_LIMIT, answers 504.
boost::asio::awaitable<TunnelResponse> handle_forwarded_request(std::shared_ptr<const platform::HttpClient> client,
                                                                TunnelRequest request);

// The request task: forwards within `bounds`, wraps, applies the size limit and queues the
// answer. A request beyond the slots of its origin or of all requests is answered 503 at once,
// and so is one whose body finds no room in the budget; the body's share is held while it is
// sent. An answer takes its share of the budget before its body is read when its length is
// announced, and as its body comes in otherwise; waiting longer than STRELON_SHARE_WAIT for it
// answers 503. The answer's share is held until it has been written or dropped.
boost::asio::awaitable<void> request_task(std::shared_ptr<const platform::HttpClient> client,
                                          std::shared_ptr<RelayBounds> bounds, TunnelRequest request,
                                          OutboundSender outbound);

// The supervisor of the tunnel's broker link (strelon_link.hpp): runs until the agent stops;
// returns only when it cannot start (no agent id configured).
boost::asio::awaitable<void> strelon_tunnel_task(cc::SharedConnectionMode connection_mode);

}  // namespace velmora::parts::strelon
