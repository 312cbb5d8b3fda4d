// The terminal tunnel link: keeps a consumer on the terminal requests channel and a producer on
// the terminal responses channel of the message broker, and joins them to the terminal core
// (edge_terminal::manager::run_tunnel) through two bounded byte queues. Every inbound broker
// message carries one Base64 tunnel envelope for the core; every envelope the core produces
// goes out as one broker message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "parts/api/records.hpp"
#include "parts/cc/cc_global.hpp"
#include "platform/result.hpp"
#include "terminal/config.hpp"

namespace velmora::parts::terminal_tunnel {

// Capacity of each of the two queues between the link and the terminal core.
inline constexpr std::size_t QUEUE_CAPACITY = 256;

// The supervisor: runs until the agent stops. Returns only when it cannot start (no agent id,
// no Noise identity).
boost::asio::awaitable<void> terminal_tunnel_task(cc::SharedConnectionMode connection_mode);

// A gateway base address with its trailing "/" characters removed, when it is a "wss" URL
// (scheme compared without regard to case) with a host; otherwise logs the refusal, naming
// `label` and the address as received, and gives nothing.
std::optional<std::string> require_wss(std::string_view label, std::string_view url);

// The envelope bytes and the broker's message id of an inbound frame {"payload","messageId"};
// the payload must be strict standard Base64.
platform::Result<std::pair<edge_terminal::Bytes, std::string>> unwrap_bytes_from_pulsar(std::string_view text);

// The acknowledgement of a received message: {"messageId":"<id>","ack":true}.
std::string ack_text(std::string_view message_id);

// The producer frame of one envelope: {"payload":"<standard padded Base64>"}.
std::string wrap_envelope(const edge_terminal::Bytes& envelope);

// Where a grant sends the link: channel names, subscription and the two gateway bases.
struct Endpoints {
  std::string requests_channel;
  std::string responses_channel;
  std::string subscription;
  std::string consume_base;
  std::string produce_base;
};

// The endpoints of a grant for `agent_id`, with the fixed broker bases where the grant names
// none. Nothing when a gateway is refused by require_wss.
std::optional<Endpoints> endpoints_for(const api::TerminalTunnelResponse& grant, const std::string& agent_id);

// The consumer and producer URLs (they carry the grant's tokens: never log them).
std::string consumer_url(const Endpoints& endpoints, const api::TerminalTunnelResponse& grant);
std::string producer_url(const Endpoints& endpoints, const api::TerminalTunnelResponse& grant);

}  // namespace velmora::parts::terminal_tunnel
