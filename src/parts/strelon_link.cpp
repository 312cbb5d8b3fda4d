#include "parts/strelon_link.hpp"

// g++ 12 pairs Asio's coroutine-frame operator delete with the wrong allocation in some
// coroutines and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "parts/api/agent_api.hpp"
#include "parts/backoff.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/config.hpp"
#include "parts/durations.hpp"
#include "parts/settings.hpp"
#include "parts/strelon.hpp"
#include "platform/detached.hpp"
#include "platform/encoding.hpp"
#include "platform/interval.hpp"
#include "platform/json_record.hpp"
#include "platform/select.hpp"
#include "platform/timing.hpp"

namespace velmora::parts::strelon {

namespace asio = boost::asio;
namespace ws = platform::ws;

namespace {

constexpr std::size_t TUNNEL_SOCKET_LIMIT = 64u << 20;

std::string json_string(std::string_view text) {
  // Ids come from parsed JSON, so they are valid UTF-8; anything else is replaced, not thrown.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads one socket half on behalf of a select() branch. A WebSocket read cannot be raced
// against other waits without the risk of losing the item it took, so a coroutine of its
// own reads and hands each item over through a one-place queue, whose readiness can be
// raced safely. It waits for items without a time-out (an idle link costs no wake-ups);
// stop() ends its read, and it then releases the half (closing the connection once the other
// half is gone too).
class FramePump {
 public:
  FramePump(const asio::any_io_executor& ex, ws::ReadHalf half)
      : state_(std::make_shared<State>()), read_stop_(half.read_stop()) {
    asio::co_spawn(ex, run(state_, std::move(half)), platform::detached_logged("Strelon reader"));
  }
  ~FramePump() { stop(); }
  FramePump(const FramePump&) = delete;
  FramePump& operator=(const FramePump&) = delete;

  asio::awaitable<void> ready() { return state_->items.ready(); }
  std::optional<ws::Item> try_take() { return state_->items.try_receive(); }

  void stop() {
    state_->stopped = true;
    state_->items.close();
    read_stop_();
  }

 private:
  struct State {
    std::atomic<bool> stopped{false};
    platform::Channel<ws::Item> items{1};
  };

  static asio::awaitable<void> run(std::shared_ptr<State> state, ws::ReadHalf half) {
    while (!state->stopped) {
      auto item = co_await half.read();
      if (!item) continue;
      const bool end = item->is(ws::ItemKind::End);
      if (!co_await state->items.send(std::move(*item)) || end) break;
    }
  }

  std::shared_ptr<State> state_;
  ws::ReadHalf::ReadStop read_stop_;
};

std::string describe_close(const ws::Item& item) {
  if (item.close_code == 0) return "no close code";
  if (item.data.empty()) return fmt::format("code {}", item.close_code);
  return fmt::format("code {}, reason \"{}\"", item.close_code, item.data);
}

}  // namespace

ws::ConnectOptions tunnel_socket_options() {
  ws::ConnectOptions options;
  options.max_message_size = TUNNEL_SOCKET_LIMIT;
  options.max_frame_size = TUNNEL_SOCKET_LIMIT;
  options.connect_timeout = platform::timing::scaled(durations::BROKER_CONNECT_TIMEOUT);
  options.write_timeout = platform::timing::scaled(durations::BROKER_WRITE_TIMEOUT);
  return options;
}

std::string request_topic(std::string_view agent_id) { return fmt::format("strelon-requests-{}", agent_id); }

std::string subscription_name(std::string_view agent_id) { return fmt::format("agent-{}", agent_id); }

std::string consumer_url(std::string_view consumer_base, std::string_view agent_id, std::string_view consumer_token) {
  const std::vector<std::pair<std::string, std::string>> query = {{"token", std::string(consumer_token)},
                                                                  {"subscriptionType", "Failover"}};
  return fmt::format("{}/{}/{}?{}", consumer_base, platform::encoding::url_path_segment(request_topic(agent_id)),
                     platform::encoding::url_path_segment(subscription_name(agent_id)),
                     platform::encoding::form_urlencode(query));
}

std::string producer_url(std::string_view producer_base, std::string_view producer_token) {
  const std::vector<std::pair<std::string, std::string>> query = {{"token", std::string(producer_token)}};
  return fmt::format("{}/{}?{}", producer_base, RESPONSE_TOPIC, platform::encoding::form_urlencode(query));
}

std::string ack_text(std::string_view message_id) { return R"({"messageId":)" + json_string(message_id) + "}"; }

std::optional<std::string> large_message_notice(std::size_t size) {
  if (size <= LARGE_MESSAGE_BYTES) return std::nullopt;
  return fmt::format("Strelon tunnel: writing large message to producer sink ({} bytes, {:.1f}MB)", size,
                     static_cast<double>(size) / 1'048'576.0);
}

std::string_view receipt_preview(std::string_view text) {
  if (text.size() <= RECEIPT_LOG_BYTES) return text;
  std::size_t end = RECEIPT_LOG_BYTES;
  // Step back over continuation bytes (10xxxxxx) to the start of the character at `end`.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string loggable_frame(std::string_view frame) {
  auto parsed = platform::json::parse_ordered_value(frame);
  if (!parsed || !parsed->is_object() || !parsed->contains("payload") || !(*parsed)["payload"].is_string()) {
    return std::string(frame);
  }
  auto& doc = *parsed;
  doc["payload"] = fmt::format("<{} bytes>", doc["payload"].get_ref<const std::string&>().size());
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<void> writer_task(ws::ReadHalf producer_read, ws::WriteHalf producer_write, OutboundQueue outbound,
                                  platform::WatchSender<bool> writer_gone) {
  auto ex = co_await asio::this_coro::executor;
  {
    platform::Interval ping(ex, platform::timing::scaled(durations::STRELON_PING_PERIOD));
    co_await ping.tick();  // the first tick is immediate
    FramePump producer(ex, std::move(producer_read));
    for (bool running = true; running;) {
      // Named first: g++ 12 destroys temporaries inside a co_await expression twice.
      auto due = ping.tick();
      auto queued = outbound->ready();
      auto frame = producer.ready();
      auto event = co_await platform::select(std::move(due), std::move(queued), std::move(frame));
      if (event.index() == 0) {
        std::string empty;
        if (!co_await producer_write.send_ping(std::move(empty))) {
          spdlog::error("Strelon tunnel: producer ping send failed");
          running = false;
        }
      } else if (event.index() == 1) {
        auto message = outbound->try_receive();
        if (!message) {
          if (outbound->is_closed()) {
            spdlog::debug("Strelon tunnel: all writer senders dropped");
            running = false;
          }
          continue;
        }
        if (auto notice = large_message_notice(message->text.size())) spdlog::info("{}", *notice);
        // The message's budget share is given back once it has been written.
        auto sent = co_await producer_write.send_text(std::move(message->text));
        if (!sent) {
          spdlog::error("Strelon tunnel: producer sink write failed: {}", sent.error().message);
          running = false;
        }
      } else {
        auto item = producer.try_take();
        if (!item) continue;
        switch (item->kind) {
          case ws::ItemKind::Text:
            spdlog::debug("Strelon tunnel: producer ack receipt: {}", receipt_preview(item->data));
            break;
          case ws::ItemKind::Close:
            spdlog::warn("Strelon tunnel: producer received Close frame: {}", describe_close(*item));
            running = false;
            break;
          case ws::ItemKind::Error:
            spdlog::error("Strelon tunnel: producer read error: {}", item->data);
            running = false;
            break;
          case ws::ItemKind::End:
            spdlog::debug("Strelon tunnel: producer stream ended");
            running = false;
            break;
          default:
            // Pings are answered by the WebSocket client itself; binary and pongs are ignored.
            break;
        }
      }
    }
    spdlog::debug("Strelon tunnel: writer task exiting");
    writer_gone.send(true);
    outbound->close();
  }
  // The timer, the pump (with the reading half) and then the writing half and the flag go.
}

asio::awaitable<void> strelon_tunnel_task(cc::SharedConnectionMode connection_mode) {
  Backoff backoff;
  const std::string agent_id =
      (co_await load_config_until_read(backoff, "Strelon tunnel")).get_text("agent_id").value_or("");
  if (agent_id.empty()) {
    spdlog::error("Strelon tunnel: no agent_id configured, not starting");
    co_return;
  }
  spdlog::info("Strelon tunnel starting for agent_id={}", agent_id);
  // Redirects are never followed: handle_forwarded_request turns them off on every request.
  const auto client = std::make_shared<const platform::HttpClient>();
  // Shared by the requests of every connection, old ones still draining included.
  const auto bounds = make_relay_bounds();
  auto ex = co_await asio::this_coro::executor;

  for (;;) {
    cc::ConnectionMode mode;
    {
      auto guard = co_await connection_mode->lock();
      mode = *guard;
    }
    if (mode == cc::ConnectionMode::Autonomous) {
      spdlog::debug("Strelon tunnel: autonomous mode, waiting...");
      co_await platform::sleep_for(platform::timing::scaled(durations::STRELON_MODE_POLL));
      continue;
    }

    api::AgentApi agent_api{config::AgentConfig::load(), platform::HttpClient()};
    auto grant = co_await agent_api.authorize();
    if (!grant) {
      spdlog::error("Strelon tunnel: auth failed, retrying...");
      co_await backoff.fail();
      continue;
    }

    const std::string topic = request_topic(agent_id);
    std::string consumer_address =
        consumer_url(settings::get().broker_consumer_base, agent_id, grant->strelon_tunnel.consumer_token);
    std::string producer_address =
        producer_url(settings::get().broker_producer_base, grant->strelon_tunnel.producer_token);
    spdlog::info("Strelon tunnel connecting consumer={} producer={}", topic, RESPONSE_TOPIC);

    auto consumer_options = tunnel_socket_options();
    auto consumer = co_await ws::connect(std::move(consumer_address), std::move(consumer_options));
    if (!consumer) {
      spdlog::error("Strelon tunnel: consumer connect failed: {}", consumer.error().message);
      co_await backoff.fail();
      continue;
    }
    auto producer_options = tunnel_socket_options();
    auto producer = co_await ws::connect(std::move(producer_address), std::move(producer_options));
    if (!producer) {
      spdlog::error("Strelon tunnel: producer connect failed: {}", producer.error().message);
      co_await backoff.fail();
      continue;  // the consumer connection is dropped here
    }
    backoff.reset();
    spdlog::info("Strelon tunnel connected");

    {
      auto [consumer_read, consumer_write] = std::move(*consumer).split();
      FramePump inbound(ex, std::move(consumer_read));
      auto [gone_tx, gone_rx] = platform::make_watch(false);
      auto queue = platform::make_channel<OutboundMessage>(OUTBOUND_CAPACITY);
      std::optional<OutboundSender> outbound(std::in_place, queue);
      {
        auto [producer_read, producer_write] = std::move(*producer).split();
        asio::co_spawn(ex, writer_task(std::move(producer_read), std::move(producer_write), queue, std::move(gone_tx)),
                       platform::detached_logged("Strelon writer"));
      }
      platform::Interval ping(ex, platform::timing::scaled(durations::STRELON_PING_PERIOD));
      co_await ping.tick();  // the first ping goes out one period after the connection

      for (bool connected = true; connected;) {
        auto due = ping.tick();
        auto writer_ended = gone_rx.changed();
        auto frame = inbound.ready();
        auto event = co_await platform::select(std::move(due), std::move(writer_ended), std::move(frame));
        if (event.index() == 0) {
          std::string empty;
          if (!co_await consumer_write.send_ping(std::move(empty))) {
            spdlog::error("Strelon tunnel: consumer ping send failed");
            connected = false;
          }
          continue;
        }
        if (event.index() == 1) {
          spdlog::error("Strelon tunnel: producer connection lost, reconnecting");
          connected = false;
          continue;
        }
        auto item = inbound.try_take();
        if (!item) continue;
        switch (item->kind) {
          case ws::ItemKind::Text: {
            spdlog::debug("Strelon tunnel: raw frame: {}", loggable_frame(item->data));
            auto unwrapped = unwrap_from_pulsar(item->data);
            if (!unwrapped) {
              spdlog::warn("Strelon tunnel: failed to unwrap message: {}", unwrapped.error().message);
              break;
            }
            if (!co_await consumer_write.send_text(ack_text(unwrapped->message_id))) {
              spdlog::error("Strelon tunnel: failed to ack, reconnecting");
              connected = false;
              break;
            }
            if (auto* request = std::get_if<TunnelRequest>(&unwrapped->message)) {
              asio::co_spawn(ex, request_task(client, bounds, std::move(*request), *outbound),
                             platform::detached_logged("Strelon request"));
            }
            break;
          }
          case ws::ItemKind::Close:
            spdlog::info("Strelon tunnel: consumer closed");
            connected = false;
            break;
          case ws::ItemKind::Error:
            spdlog::error("Strelon tunnel: consumer error: {}", item->data);
            connected = false;
            break;
          case ws::ItemKind::End:
            spdlog::info("Strelon tunnel: consumer stream ended");
            connected = false;
            break;
          default:
            // Pings are answered by the WebSocket client itself; binary and pongs are ignored.
            break;
        }
      }

      spdlog::info("Strelon tunnel disconnected, reconnecting in {}s...",
                   std::chrono::duration_cast<std::chrono::seconds>(backoff.current()).count());
      co_await backoff.fail();
      // Leaving the scope releases the ping timer, the queue handle, the flag's receiver and
      // the consumer (closed without a closing handshake). The writer drains what running
      // request tasks still queue and ends when the last of them is done.
    }
  }
}

}  // namespace velmora::parts::strelon
