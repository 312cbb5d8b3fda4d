// The command link ("Nimbrel"): a consumer WebSocket on the cloud's broker, subscribed to the
// agent's command topic. Four detached tasks share it: the keeper (re-opens the connection,
// with a fresh login for each attempt), the pinger (drops a silent connection) and the reader
// (takes every item off the connection as it arrives) work while the agent is online; the
// handler takes the reader's commands one at a time, in order, and acknowledges each once it
// has been handled.
//
// No task holds a lock across a wait: the slot and the counter are locked only to look at or
// change them (slot before counter), and the mode is read from its snapshot. A long command (a
// deployment) so holds up nothing but the commands behind it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "parts/cc/cc_global.hpp"
#include "parts/cc/dispatch.hpp"
#include "platform/async_mutex.hpp"
#include "platform/change_notice.hpp"
#include "platform/channel.hpp"
#include "platform/json_record.hpp"
#include "platform/result.hpp"
#include "platform/websocket.hpp"

namespace velmora::parts::cc::cc_handler {

// The slot of the open consumer connection: filled by the keeper, emptied by the pinger (which
// drops the connection). A task that uses the connection takes a share of it out of the slot.
using BrokerSocket = platform::Shared<std::shared_ptr<platform::ws::Connection>>;
// Pings sent on the current connection since the broker last sent anything (a command, a
// Pong, a Ping).
using MissedPings = platform::Shared<std::uint16_t>;

// A connection is dropped once this many Pings in a row went unanswered.
inline constexpr std::uint16_t MAX_UNANSWERED_PINGS = 4;

// A message the broker has delivered more often than this before is acknowledged without being
// handled: whatever made its earlier deliveries go unacknowledged (the agent ending while it
// handled them) is not tried again.
inline constexpr std::int64_t MAX_REDELIVERIES = 5;

// A command frame as the reader took it off a connection, waiting for the handler.
struct ReceivedFrame {
  std::string text;
  // Where its acknowledgement goes, unless that connection has been dropped meanwhile.
  std::weak_ptr<platform::ws::Connection> connection;
};
using ReceivedFrames = platform::SharedChannel<ReceivedFrame>;
// Frames read ahead of the handler. The broker hands out at most receiverQueueSize (50) messages
// ahead of their acknowledgements; should more come, the reader waits for room.
inline constexpr std::size_t RECEIVED_FRAMES_CAPACITY = 64;

// Bumped by every connection of the link when an item arrives or its stream ends, and by the
// keeper when it stores a new connection: the reader sleeps on it.
using Arrivals = std::shared_ptr<platform::ChangeNotice>;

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

// Opens the consumer connection for the grant under a fresh subscription name; `arrivals`, when
// given, is told of everything that arrives on it.
boost::asio::awaitable<platform::Result<platform::ws::Connection>> create_web_socket_client(std::string topic,
                                                                                            std::string token,
                                                                                            Arrivals arrivals = {});

// The handling of one text frame that came on `connection`: decode, dispatch, acknowledge.
boost::asio::awaitable<void> pre_prepare_message_proc(std::string frame,
                                                      std::weak_ptr<platform::ws::Connection> connection,
                                                      ChannelManagerHandle channel_manager,
                                                      SharedProgramLogsFlag program_logs_up_to_date);

// The four loops; they never end.
boost::asio::awaitable<void> nimbrel_keeper(SharedConnectionMode connection_mode, BrokerSocket broker_socket,
                                            MissedPings missed_pings, Arrivals arrivals);
boost::asio::awaitable<void> nimbrel_pinger(SharedConnectionMode connection_mode, BrokerSocket broker_socket,
                                            MissedPings missed_pings);
boost::asio::awaitable<void> nimbrel_reader(SharedConnectionMode connection_mode, BrokerSocket broker_socket,
                                            MissedPings missed_pings, ReceivedFrames frames, Arrivals arrivals);
boost::asio::awaitable<void> nimbrel_handler(ReceivedFrames frames, ChannelManagerHandle channel_manager,
                                             SharedProgramLogsFlag program_logs_up_to_date);

// Creates the empty slot, the zero counter and the queue of received frames and starts the
// pinger, the keeper, the reader and the handler as detached tasks on `executor`; returns at
// once.
void start_nimbrel_worker_loop(const boost::asio::any_io_executor& executor, SharedConnectionMode connection_mode,
                               ChannelManagerHandle channel_manager, SharedProgramLogsFlag program_logs_up_to_date);

}  // namespace velmora::parts::cc::cc_handler
