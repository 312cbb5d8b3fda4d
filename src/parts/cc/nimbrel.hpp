// The command link ("Nimbrel"): a consumer WebSocket on the cloud's broker, subscribed to the
// agent's command topic. Three detached tasks share it while the agent is online: the keeper
// (re-opens the connection, with a fresh login for each attempt), the pinger (drops a silent
// connection) and the reader (one frame per turn: dispatch, then acknowledge).
//
// Lock order in all three: connection mode, broker socket slot, missed-ping counter.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "parts/cc/cc_global.hpp"
#include "parts/cc/dispatch.hpp"
#include "platform/async_mutex.hpp"
#include "platform/json_record.hpp"
#include "platform/result.hpp"
#include "platform/websocket.hpp"

namespace velmora::parts::cc::cc_handler {

// The slot of the open consumer connection: filled by the keeper, emptied by the pinger.
using BrokerSocket = platform::Shared<std::optional<platform::ws::Connection>>;
// Pings sent on the current connection since the broker last sent anything (a command, a
// Pong, a Ping).
using MissedPings = platform::Shared<std::uint16_t>;

// A connection is dropped once this many Pings in a row went unanswered.
inline constexpr std::uint16_t MAX_UNANSWERED_PINGS = 4;

// A message the broker has delivered more often than this before is acknowledged without being
// handled: whatever made its earlier deliveries go unacknowledged (the agent ending while it
// handled them) is not tried again.
inline constexpr std::int64_t MAX_REDELIVERIES = 5;

// One inbound broker frame.
struct MessageEnvelope {
  std::string payload;  // standard padded Base64 of the command's JSON text
  std::string message_id;
  std::int64_t redelivery_count = 0;  // how often the broker delivered it before

  static constexpr std::string_view json_name = "MessageEnvelope";
  static MessageEnvelope read_json(platform::json::Fields& f);

  // The command text: the payload decoded and checked to be UTF-8.
  platform::Result<std::string> decode_payload() const;
};

// 10 characters drawn uniformly from A-Z, a-z and 0-9.
std::string random_subscription_name();

// base + "/" + topic + "/" + subscription, then "?subscriptionType=Key_Shared&
// receiverQueueSize=50&token=..." in form encoding. Fails when the text is not a URL.
platform::Result<std::string> consumer_url(std::string_view base, std::string_view topic, std::string_view subscription,
                                           std::string_view token);

// {"ack":true,"messageId":...} with the id JSON-escaped.
std::string acknowledgement(std::string_view message_id);

// Logs in; gives (topic, token) of the command-link grant, or nothing on any failure.
boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> authenticate_to_cloud();

// Opens the consumer connection for the grant under a fresh subscription name.
boost::asio::awaitable<platform::Result<platform::ws::Connection>> create_web_socket_client(std::string topic,
                                                                                            std::string token);

// The reader's handling of one text frame on `connection`: decode, dispatch, acknowledge.
boost::asio::awaitable<void> pre_prepare_message_proc(std::string frame, platform::ws::Connection& connection,
                                                      ChannelManagerHandle channel_manager,
                                                      SharedProgramLogsFlag program_logs_up_to_date);

// The three loops; they never end.
boost::asio::awaitable<void> nimbrel_keeper(SharedConnectionMode connection_mode, BrokerSocket broker_socket,
                                            MissedPings missed_pings);
boost::asio::awaitable<void> nimbrel_pinger(SharedConnectionMode connection_mode, BrokerSocket broker_socket,
                                            MissedPings missed_pings);
boost::asio::awaitable<void> nimbrel_reader(SharedConnectionMode connection_mode, BrokerSocket broker_socket,
                                            ChannelManagerHandle channel_manager, MissedPings missed_pings,
                                            SharedProgramLogsFlag program_logs_up_to_date);

// Creates the empty slot and the zero counter and starts the pinger, the keeper and the reader
// as detached tasks on `executor`; returns at once.
void start_nimbrel_worker_loop(const boost::asio::any_io_executor& executor, SharedConnectionMode connection_mode,
                               ChannelManagerHandle channel_manager, SharedProgramLogsFlag program_logs_up_to_date);

}  // namespace velmora::parts::cc::cc_handler
