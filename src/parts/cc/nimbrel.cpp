#include "parts/cc/nimbrel.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>
#include <vector>

#include "parts/api/agent_api.hpp"
#include "parts/config.hpp"
#include "parts/durations.hpp"
#include "parts/settings.hpp"
#include "platform/detached.hpp"
#include "platform/encoding.hpp"
#include "platform/interval.hpp"
#include "platform/json_record.hpp"
#include "platform/select.hpp"
#include "platform/timing.hpp"

namespace velmora::parts::cc::cc_handler {

namespace asio = boost::asio;
namespace ws = platform::ws;
using platform::timing::scaled;

namespace {

// The position of the first byte that does not start a valid UTF-8 sequence, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return i;
    }
    i += len;
  }
  return std::nullopt;
}

// The command's "type" when the text is JSON carrying a string one.
std::optional<std::string> command_type(std::string_view text) {
  const auto parsed = platform::json::parse_value(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find("type");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

MessageEnvelope MessageEnvelope::read_json(platform::json::Fields& f) {
  MessageEnvelope e;
  e.payload = f.required<std::string>("payload");
  e.message_id = f.required<std::string>("messageId");
  e.redelivery_count = f.or_default<std::int64_t>("redeliveryCount", 0);
  return e;
}

platform::Result<std::string> MessageEnvelope::decode_payload() const {
  auto bytes = platform::encoding::base64_decode_checked(payload);
  if (!bytes) return platform::Error{"Message envelope base64 decode error: " + bytes.error().message};
  if (const auto bad = first_invalid_utf8(*bytes)) {
    return platform::Error{"Could not convert decoded bytes to utf8: invalid utf-8 sequence from index " +
                           std::to_string(*bad)};
  }
  return std::move(bytes).value();
}

std::string random_subscription_name() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string name(10, ' ');
  for (char& c : name) c = alphabet[pick(generator)];
  return name;
}

platform::Result<std::string> consumer_url(std::string_view base, std::string_view topic, std::string_view subscription,
                                           std::string_view token) {
  std::string url = std::string(base) + "/" + std::string(topic) + "/" + std::string(subscription);
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return platform::Error{"Invalid URL: " + parsed.error().message()};
  const std::vector<std::pair<std::string, std::string>> query = {
      {"subscriptionType", "Key_Shared"}, {"receiverQueueSize", "50"}, {"token", std::string(token)}};
  // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict for a literal joined
  // to a temporary string.
  url += parsed->has_query() ? '&' : '?';
  url += platform::encoding::form_urlencode(query);
  return url;
}

std::string acknowledgement(std::string_view message_id) {
  return "{\"ack\":true,\"messageId\":" + nlohmann::json(std::string(message_id)).dump() + "}";
}

asio::awaitable<std::optional<std::pair<std::string, std::string>>> authenticate_to_cloud() {
  api::AgentApi api{config::AgentConfig::load(), {}};
  auto answer = co_await api.authorize();
  if (!answer) co_return std::nullopt;
  co_return std::make_pair(answer->command_and_control_channel.channel, answer->command_and_control_channel.token);
}

asio::awaitable<platform::Result<ws::Connection>> create_web_socket_client(std::string topic, std::string token,
                                                                           Arrivals arrivals) {
  const std::string subscription = random_subscription_name();
  auto url = consumer_url(settings::get().command_gateway_base, topic, subscription, token);
  if (!url) co_return url.error();
  ws::ConnectOptions options;
  options.connect_timeout = scaled(durations::BROKER_CONNECT_TIMEOUT);
  options.write_timeout = scaled(durations::BROKER_WRITE_TIMEOUT);
  options.arrivals = std::move(arrivals);
  co_return co_await ws::connect(std::move(url).value(), std::move(options));
}

asio::awaitable<void> pre_prepare_message_proc(std::string frame, std::weak_ptr<ws::Connection> connection,
                                               ChannelManagerHandle channel_manager,
                                               SharedProgramLogsFlag program_logs_up_to_date) {
  auto envelope = platform::json::parse_record<MessageEnvelope>(frame);
  if (!envelope) {
    spdlog::info("Unable to decode JSON");
    co_return;
  }
  auto text = envelope->decode_payload();
  if (envelope->redelivery_count > MAX_REDELIVERIES) {
    // No value from the cloud may end the agent over and over: a message that keeps coming back
    // is dropped, whatever it is.
    const auto type = text ? command_type(*text) : std::nullopt;
    const auto quoted = [](const std::string& value) {
      return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    spdlog::error("Command {} (message {}) was delivered {} times before: acknowledged without handling it.",
                  type ? quoted(*type) : std::string("without a type"), quoted(envelope->message_id),
                  envelope->redelivery_count);
  } else {
    if (!text) {
      spdlog::info("Error: {}", text.error().message);
      co_return;
    }
    std::string command = *text;
    co_await cc::parse_and_switch_message(std::move(command), std::move(channel_manager),
                                          std::move(program_logs_up_to_date));

    // A removal is left unacknowledged on purpose, as is anything without a string type.
    const auto type = command_type(*text);
    if (!type || *type == REQUEST_REMOVE_PROGRAM) co_return;
  }

  // The connection the command came on, if the pinger has not dropped it meanwhile.
  platform::Status sent = platform::Error{"WebSocket connection dropped"};
  if (const auto open = connection.lock()) sent = co_await open->send_text(acknowledgement(envelope->message_id));
  if (sent) {
    spdlog::info("Sent ACK for message");
  } else {
    spdlog::error("Failed to send ACK: {}", sent.error().message);
  }
}

namespace {

// A share of the connection in the slot (null when it is empty); the slot is held only to copy it.
asio::awaitable<std::shared_ptr<ws::Connection>> current_connection(const BrokerSocket& broker_socket) {
  auto slot = co_await broker_socket->lock();
  co_return *slot;
}

}  // namespace

asio::awaitable<void> nimbrel_keeper(SharedConnectionMode connection_mode, BrokerSocket broker_socket,
                                     MissedPings missed_pings, Arrivals arrivals) {
  for (;;) {
    const auto mode_version = connection_mode->version();
    if (connection_mode->snapshot() == ConnectionMode::Autonomous) {
      // Nothing to do until the mode changes.
      co_await connection_mode->changed_since(mode_version);
      continue;
    }
    // Only the keeper fills the slot: it stays empty while the keeper logs in and connects.
    const bool connected = co_await current_connection(broker_socket) != nullptr;
    if (!connected) {
      spdlog::info("Reconnecting");
      auto grant = co_await authenticate_to_cloud();
      if (!grant) {
        spdlog::error("Cannot connect to API to open command and control link.");
      } else {
        spdlog::info("Connecting to command and control channel {} at {}", grant->first,
                     settings::get().command_gateway_base);
        auto connection = co_await create_web_socket_client(grant->first, grant->second, arrivals);
        if (connection) {
          spdlog::info("Websocket connection created successfully");
          {
            auto slot = co_await broker_socket->lock();
            *slot = std::make_shared<ws::Connection>(std::move(connection).value());
            auto pings = co_await missed_pings->lock();
            *pings = 0;
          }
          // The reader takes up the new connection.
          arrivals->bump();
        } else {
          spdlog::error("Could not create web socket connection: {}", connection.error().message);
        }
      }
    }
    co_await platform::sleep_for(scaled(durations::NIMBREL_KEEPER_TURN));
  }
}

asio::awaitable<void> nimbrel_pinger(SharedConnectionMode connection_mode, BrokerSocket broker_socket,
                                     MissedPings missed_pings) {
  for (;;) {
    co_await platform::sleep_for(scaled(durations::NIMBREL_PING_PERIOD));
    if (connection_mode->snapshot() == ConnectionMode::Autonomous) continue;
    const auto connection = co_await current_connection(broker_socket);
    if (!connection) continue;
    const auto sent = co_await connection->send_ping();
    auto slot = co_await broker_socket->lock();
    // A connection replaced meanwhile is none of this Ping's business.
    if (*slot != connection) continue;
    auto pings = co_await missed_pings->lock();
    if (sent) {
      *pings += 1;
      if (*pings >= MAX_UNANSWERED_PINGS) {
        spdlog::info("Maximum pings of {} lost", MAX_UNANSWERED_PINGS - 1);
        slot->reset();
      }
    } else {
      spdlog::info("Could not send a ping: {}", sent.error().message);
      slot->reset();
    }
  }
}

asio::awaitable<void> nimbrel_reader(SharedConnectionMode connection_mode, BrokerSocket broker_socket,
                                     MissedPings missed_pings, ReceivedFrames frames, Arrivals arrivals) {
  for (;;) {
    const auto mode_version = connection_mode->version();
    if (connection_mode->snapshot() == ConnectionMode::Autonomous) {
      // Nothing to do until the mode changes.
      co_await connection_mode->changed_since(mode_version);
      continue;
    }
    // Taken before the slot is looked at: whatever arrives later, on this connection or on one
    // the keeper stores later, wakes the reader.
    const auto arrived = arrivals->version();
    auto connection = co_await current_connection(broker_socket);
    // Every item already there, one after the other: nothing is left waiting behind a pause.
    while (connection) {
      auto item = co_await connection->read(std::chrono::nanoseconds::zero());
      if (!item || item->is(ws::ItemKind::End)) break;
      // Any frame from the broker shows it alive, not only a Pong: under a burst of commands
      // the Pongs come behind the commands that arrived first.
      if (item->is(ws::ItemKind::Text) || item->is(ws::ItemKind::Binary) || item->is(ws::ItemKind::Ping) ||
          item->is(ws::ItemKind::Pong)) {
        auto pings = co_await missed_pings->lock();
        *pings = 0;
      }
      if (item->is(ws::ItemKind::Text)) {
        // Named first: g++ 12 destroys an aggregate temporary twice inside a co_await expression.
        ReceivedFrame frame{std::move(item->data), connection};
        co_await frames->send(std::move(frame));
      }
      // Nothing more for the rest: a Ping is already answered by the client, and after a Close
      // or a read error the pinger finds the dead connection.
    }
    connection.reset();
    co_await platform::select(arrivals->changed_since(arrived), connection_mode->changed_since(mode_version));
  }
}

asio::awaitable<void> nimbrel_handler(ReceivedFrames frames, ChannelManagerHandle channel_manager,
                                      SharedProgramLogsFlag program_logs_up_to_date) {
  // One command at a time, in the order they came: a deployment never overlaps another command.
  for (;;) {
    auto frame = co_await frames->receive();
    if (!frame) co_return;
    // Named in full: the channel manager's type is incomplete here, which lookup through the
    // arguments' types would need.
    co_await cc_handler::pre_prepare_message_proc(std::move(frame->text), std::move(frame->connection), channel_manager,
                                                  program_logs_up_to_date);
  }
}

void start_nimbrel_worker_loop(const asio::any_io_executor& executor, SharedConnectionMode connection_mode,
                               ChannelManagerHandle channel_manager, SharedProgramLogsFlag program_logs_up_to_date) {
  auto broker_socket = platform::make_shared_mutex(std::shared_ptr<ws::Connection>());
  auto missed_pings = platform::make_shared_mutex(std::uint16_t{0});
  auto frames = platform::make_channel<ReceivedFrame>(RECEIVED_FRAMES_CAPACITY);
  auto arrivals = std::make_shared<platform::ChangeNotice>();
  asio::co_spawn(executor, nimbrel_pinger(connection_mode, broker_socket, missed_pings),
                 platform::detached_logged("Nimbrel pinger"));
  asio::co_spawn(executor, nimbrel_keeper(connection_mode, broker_socket, missed_pings, arrivals),
                 platform::detached_logged("Nimbrel keeper"));
  asio::co_spawn(executor, nimbrel_reader(connection_mode, broker_socket, missed_pings, frames, arrivals),
                 platform::detached_logged("Nimbrel reader"));
  asio::co_spawn(
      executor,
      cc_handler::nimbrel_handler(std::move(frames), std::move(channel_manager), std::move(program_logs_up_to_date)),
      platform::detached_logged("Nimbrel handler"));
}

}  // namespace velmora::parts::cc::cc_handler
