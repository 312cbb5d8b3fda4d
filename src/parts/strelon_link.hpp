// The Strelon tunnel's broker link: a consumer on the agent's request topic and a producer on
// the shared response topic, kept open by the supervisor (strelon_tunnel_task, declared in
// strelon.hpp) with a fresh login before every connection attempt and the shared back-off
// after every failure. Requests are acknowledged before they are forwarded; answers go out
// through the writer task, the only user of the producer socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "parts/strelon.hpp"
#include "platform/channel.hpp"
#include "platform/watch.hpp"
#include "platform/websocket.hpp"

namespace velmora::parts::strelon {

inline constexpr std::string_view RESPONSE_TOPIC = "strelon-upstream";
// Queued producer messages before request tasks wait for the writer.
inline constexpr std::size_t OUTBOUND_CAPACITY = 64;
// Larger producer messages are announced in the log before they are written.
inline constexpr std::size_t LARGE_MESSAGE_BYTES = 1'000'000;
// Producer receipts are logged up to this many bytes.
inline constexpr std::size_t RECEIPT_LOG_BYTES = 120;

// The settings of every tunnel socket (Strelon and terminal): 64 MiB messages and frames.
platform::ws::ConnectOptions tunnel_socket_options();

// "strelon-requests-<agent id>" and "agent-<agent id>".
std::string request_topic(std::string_view agent_id);
std::string subscription_name(std::string_view agent_id);

// The consumer and producer addresses. They carry the broker tokens: never log them. Each
// value is percent-encoded where it would otherwise change the address's structure (a "/"
// in the agent id, a "&" in a token); ordinary ids and tokens are inserted unchanged.
std::string consumer_url(std::string_view consumer_base, std::string_view agent_id, std::string_view consumer_token);
std::string producer_url(std::string_view producer_base, std::string_view producer_token);

// The acknowledgement of a received message: {"messageId":"<id>"}, the id JSON-escaped.
std::string ack_text(std::string_view message_id);

// The INFO text announcing a producer message larger than LARGE_MESSAGE_BYTES; nothing for
// smaller ones.
std::optional<std::string> large_message_notice(std::size_t size);

// At most the first RECEIPT_LOG_BYTES bytes of `text`, cut back to a UTF-8 character boundary.
std::string_view receipt_preview(std::string_view text);

// A consumer frame as it may be logged: the Base64 "payload" (a relayed request, which can
// carry the caller's credentials) is replaced by its length.
std::string loggable_frame(std::string_view frame);

// The writer of one connection: publishes the queued messages on the producer socket, pings
// it every 60 s and reads the broker's receipts. On exit it sets `writer_gone` to true, closes
// the queue (later enqueueing fails) and drops the producer connection.
boost::asio::awaitable<void> writer_task(platform::ws::ReadHalf producer_read, platform::ws::WriteHalf producer_write,
                                         OutboundQueue outbound, platform::WatchSender<bool> writer_gone);

}  // namespace velmora::parts::strelon
