// The channel manager: one WebSocket per granted program channel, kept in one shared map, and
// the three long-running tasks that keep the channels alive (pings), re-synchronise them with
// the cloud's grants and read what the cloud sends on them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel_manager/api_response.hpp"
#include "channel_manager/sockets.hpp"
#include "parts/cc/cc_global.hpp"
#include "platform/async_mutex.hpp"
#include "platform/change_notice.hpp"
#include "platform/result.hpp"
#include "platform/websocket.hpp"

namespace velmora::channel_manager {

// The error of every channel operation: a kind and one message text.
class ChannelProviderErr {
 public:
  enum class Kind : std::uint8_t {
    WebSocketConnErr,
    UnknownWebSocketTypeReturned,
    CannotSendMsgErr,
    NoChannelFound,
    NoGrants,
  };

  ChannelProviderErr(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "WebSocket connection failed: <message>" and so on.
  std::string display() const;
  // The kind's name, then the message quoted and escaped like a string literal:
  // NoChannelFound("abc").
  std::string debug() const;

  bool operator==(const ChannelProviderErr&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

// The kind's name, for example "NoGrants".
std::string_view to_string(ChannelProviderErr::Kind kind);

// Success (nothing) or the error of a channel operation.
using ChannelOutcome = std::optional<ChannelProviderErr>;

// Where the channel grants come from.
class ChannelApiProvider {
 public:
  virtual ~ChannelApiProvider() = default;
  // The granted channels, or nothing on any failure.
  virtual boost::asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() = 0;
};

// Copies share the provider and the socket map: the map is the manager's only state.
class ChannelManager {
 public:
  explicit ChannelManager(std::shared_ptr<ChannelApiProvider> provider);

  // Fetches the grants, opens every granted channel in order and, when all are open, starts
  // the keep-alive, re-sync and message-processing tasks on the caller's executor. The first
  // failure is returned and then no task is started.
  boost::asio::awaitable<ChannelOutcome> initialize(parts::cc::SharedProgramLogsFlag program_logs_up_to_date);

  // Opens the granted channels whose names are not in the map yet; known names are skipped.
  boost::asio::awaitable<ChannelOutcome> update_managed_channels(
      parts::cc::SharedProgramLogsFlag program_logs_up_to_date);

  // Connects to the grant's URL, files the socket under the grant's channel name (replacing a
  // socket filed there before) and clears the program-logs flag.
  boost::asio::awaitable<ChannelOutcome> add_managed_channel(ChannelGrant grant,
                                                             parts::cc::SharedProgramLogsFlag program_logs_up_to_date);

  // Opens a WebSocket to the URL; the whole attempt is bounded. `arrivals`, when given, is
  // bumped whenever the connection has an item to read.
  static boost::asio::awaitable<platform::Result<platform::ws::Connection>> get_web_socket(
      std::string url, std::shared_ptr<platform::ChangeNotice> arrivals = nullptr);

  // Sends one program-log message for the line on the first channel of the program. On a failed
  // write or without a channel, the line's time becomes the program's resume position. No lock
  // is held while the line is written or the position saved.
  boost::asio::awaitable<ChannelOutcome> send_program_log(std::string program_id, std::string message,
                                                          std::string timestamp);

  // Sends prepared text frames on the first channel of the program, in chunks of 100 with a
  // pause after each chunk; stops at the first failed chunk. No lock is held while they go out.
  boost::asio::awaitable<ChannelOutcome> send_program_batch_logs(std::string program_id,
                                                                 std::vector<std::string> messages);

  // The three tasks; each returns once its task is started on `ex`, the task never ends.
  static void handle_keep_alives(const boost::asio::any_io_executor& ex, SharedSocketMap sockets);
  static void handle_channels(const boost::asio::any_io_executor& ex, platform::Shared<ChannelManager> manager,
                              parts::cc::SharedProgramLogsFlag program_logs_up_to_date);
  static void handle_message_processing(const boost::asio::any_io_executor& ex, SharedSocketMap sockets,
                                        std::shared_ptr<platform::ChangeNotice> arrivals);

  // One pass of each task (the tasks loop over them); exposed for tests.
  static boost::asio::awaitable<void> keep_alive_pass(SharedSocketMap sockets);
  // One pass of the message processing: whether it took an item from any channel.
  static boost::asio::awaitable<bool> message_processing_pass(SharedSocketMap sockets);

  std::shared_ptr<ChannelApiProvider> api;
  SharedSocketMap sockets;
  // Bumped whenever a channel of the map has an item to read.
  std::shared_ptr<platform::ChangeNotice> arrivals;
};

// The channel manager handle shared by the start-up, the deployment and the log tailing.
using SharedChannelManager = platform::Shared<ChannelManager>;

// A copy of the manager behind the handle, taken with the lock held for the copy only. A copy
// shares the grant client and the socket map, so work through it (sends, a refresh) needs no
// lock on the handle while it waits for the network.
boost::asio::awaitable<ChannelManager> copy_of(const SharedChannelManager& manager);

}  // namespace velmora::channel_manager
