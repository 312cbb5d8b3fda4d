#include "parts/terminal_tunnel.hpp"

// g++ 12 reports a false new/delete mismatch on the coroutine frames of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "parts/api/agent_api.hpp"
#include "parts/backoff.hpp"
#include "parts/config.hpp"
#include "parts/durations.hpp"
#include "parts/settings.hpp"
#include "parts/terminal_cap.hpp"
#include "parts/terminal_identity.hpp"
#include "platform/blocking.hpp"
#include "platform/channel.hpp"
#include "platform/detached.hpp"
#include "platform/encoding.hpp"
#include "platform/interval.hpp"
#include "platform/json_record.hpp"
#include "platform/select.hpp"
#include "platform/timing.hpp"
#include "platform/watch.hpp"
#include "platform/websocket.hpp"
#include "terminal/manager.hpp"

namespace velmora::parts::terminal_tunnel {

namespace asio = boost::asio;
namespace json = platform::json;
using edge_terminal::Bytes;
using EnvelopeQueue = platform::SharedChannel<Bytes>;

namespace {

// The inbound broker frame; unknown members are ignored.
struct PulsarConsumerMessage {
  std::string payload;
  std::string message_id;
  static constexpr std::string_view json_name = "PulsarConsumerMessage";
  static PulsarConsumerMessage read_json(json::Fields& f) {
    return {f.required<std::string>("payload"), f.required<std::string>("messageId")};
  }
};

// Takes the broker's receipts off the producer socket and drops them. Left unread they would
// fill the socket's queue, after which it stops reading: the broker's pings would go
// unanswered and, in time, the broker's sends would stall. Stops at the end of the stream or
// once `stop` is set and the half's read stop called (a pending socket read is never
// cancelled; it waits without a time-out, so an idle link costs no wake-ups).
asio::awaitable<void> drain_task(platform::ws::ReadHalf producer, std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    auto item = co_await producer.read();
    if (item && item->is(platform::ws::ItemKind::End)) break;
  }
}

// Both tunnel sockets take messages and frames of up to 64 MiB.
platform::ws::ConnectOptions socket_options() {
  platform::ws::ConnectOptions options;
  options.max_message_size = 64u << 20;
  options.max_frame_size = 64u << 20;
  options.connect_timeout = platform::timing::scaled(durations::BROKER_CONNECT_TIMEOUT);
  options.write_timeout = platform::timing::scaled(durations::BROKER_WRITE_TIMEOUT);
  return options;
}

// The terminal core of one connection. When it ends on its own it closes both queues: the
// writer then stops, and the supervisor notices at its next inbound frame. `stop` ends it at
// once (see serve_connection). It closes `ended` when it has ended, its sessions' shells
// included.
asio::awaitable<void> core_task(Bytes private_key, std::shared_ptr<edge_terminal::CapVerifier> verifier,
                                EnvelopeQueue inbound, EnvelopeQueue outbound, edge_terminal::manager::StopSignal stop,
                                std::shared_ptr<std::atomic<bool>> aborted, platform::SharedChannel<bool> ended) {
  try {
    auto config = edge_terminal::TerminalConfig::default_config();
    auto result = co_await edge_terminal::manager::run_tunnel(std::move(config), std::move(private_key),
                                                              std::move(verifier), inbound, outbound, std::move(stop));
    if (!result && !aborted->load()) spdlog::warn("Terminal tunnel: run_tunnel ended: {}", result.error().to_string());
  } catch (const std::exception& e) {
    if (!aborted->load()) spdlog::warn("Terminal tunnel: run_tunnel ended: {}", e.what());
  }
  inbound->close();
  outbound->close();
  ended->close();
}

// The only user of the producer socket: publishes the core's envelopes and pings the broker.
asio::awaitable<void> writer_task(platform::ws::WriteHalf producer, EnvelopeQueue outbound,
                                  std::shared_ptr<std::atomic<bool>> stop) {
  try {
    auto ex = co_await asio::this_coro::executor;
    platform::Interval ping(ex, platform::timing::scaled(durations::TERMINAL_PRODUCER_PING));
    co_await ping.tick();  // the first tick is immediate
    bool first = true;
    for (;;) {
      // Named first: g++ 12 destroys temporaries inside a co_await expression twice.
      auto queued = outbound->ready();
      auto due = ping.tick();
      auto event = co_await platform::select(std::move(queued), std::move(due));
      if (stop->load()) break;  // teardown: what is still queued is dropped
      if (event.index() == 0) {
        auto envelope = outbound->try_receive();
        if (!envelope) {
          if (outbound->is_closed()) break;
          continue;
        }
        if (first) {
          spdlog::info("Terminal: sent first outbound frame ({} bytes) — agent→browser path live", envelope->size());
          first = false;
        }
        std::string frame = wrap_envelope(*envelope);
        auto sent = co_await producer.send_text(std::move(frame));
        if (!sent) break;
      } else {
        std::string empty;
        auto sent = co_await producer.send_ping(std::move(empty));
        if (!sent) break;
      }
    }
  } catch (const std::exception&) {
    // A failed primitive ends the writer like a failed send.
  }
  // Gone with the writer: the core's next send fails and it ends.
  outbound->close();
}

std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string or_default(const std::optional<std::string>& given, std::string_view prefix, const std::string& id) {
  return given ? *given : std::string(prefix) + id;
}

// What stays with the supervisor for as long as it runs.
struct LinkState {
  std::string agent_id;
  Bytes private_key;
  std::shared_ptr<terminal_cap::HmacCapVerifier> verifier;
  Backoff backoff;
};

// An envelope taken off the consumer socket, with the broker's id of its message.
struct Arrival {
  Bytes envelope;
  std::string message_id;
};

// Reads the consumer socket for the supervisor, so that the supervisor can wait for the core
// and still see the socket's end. Envelopes go to `arrivals`; the end of the socket, a read
// error, or more envelopes than `arrivals` holds (the core has stopped taking them) close
// `ended`. Stops once `stop` is set and the half's read stop called.
asio::awaitable<void> consumer_task(platform::ws::ReadHalf consumer, platform::SharedChannel<Arrival> arrivals,
                                    platform::SharedChannel<bool> ended, std::shared_ptr<std::atomic<bool>> stop) {
  bool first = true;
  while (!stop->load()) {
    auto item = co_await consumer.read();
    if (!item) continue;
    switch (item->kind) {
      case platform::ws::ItemKind::Text: {
        auto unwrapped = unwrap_bytes_from_pulsar(item->data);
        if (!unwrapped) {
          spdlog::warn("Terminal tunnel: bad Pulsar frame: {}", unwrapped.error().message);
          break;
        }
        auto& [envelope, message_id] = *unwrapped;
        if (first) {
          spdlog::info("Terminal: received first inbound frame ({} bytes) — browser→agent path live", envelope.size());
          first = false;
        }
        Arrival arrival{std::move(envelope), std::move(message_id)};
        if (!arrivals->try_send(std::move(arrival))) {
          if (!arrivals->is_closed())
            spdlog::warn("Terminal tunnel: the terminal core is not keeping up; reconnecting");
          ended->close();
          co_return;
        }
        break;
      }
      case platform::ws::ItemKind::Error:
        spdlog::error("Terminal tunnel: consumer error: {}", item->data);
        ended->close();
        co_return;
      case platform::ws::ItemKind::Close:
      case platform::ws::ItemKind::End:
        ended->close();
        co_return;
      default:
        // Pings are answered by the socket itself; pongs and binary frames mean nothing here.
        break;
    }
  }
}

// Completes when `channel` is closed (nothing is ever sent on it).
asio::awaitable<void> until_closed(platform::SharedChannel<bool> channel) { co_await channel->ready(); }

// One connection from the two sockets to teardown.
asio::awaitable<void> serve_connection(LinkState& link, platform::ws::Connection consumer,
                                       platform::ws::Connection producer) {
  auto ex = co_await asio::this_coro::executor;
  auto inbound = platform::make_channel<Bytes>(QUEUE_CAPACITY);
  auto outbound = platform::make_channel<Bytes>(QUEUE_CAPACITY);
  auto arrivals = platform::make_channel<Arrival>(QUEUE_CAPACITY);
  auto [consumer_in, consumer_out] = std::move(consumer).split();
  auto [producer_in, producer_out] = std::move(producer).split();

  // Teardown sets this flag and closes the queues instead of cancelling the writer, the drain
  // and the consumer reader: each of them then ends at its next step without a socket
  // operation being cut off halfway. The core is stopped through `stop` and waited for.
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto [stop, stop_signal] = platform::make_watch(false);
  auto core_ended = platform::make_channel<bool>(1);
  auto link_ended = platform::make_channel<bool>(1);
  asio::co_spawn(
      ex, core_task(link.private_key, link.verifier, inbound, outbound, std::move(stop_signal), aborted, core_ended),
      platform::detached_logged("terminal core"));
  asio::co_spawn(ex, writer_task(std::move(producer_out), outbound, aborted),
                 platform::detached_logged("terminal writer"));
  const auto stop_draining = producer_in.read_stop();
  asio::co_spawn(ex, drain_task(std::move(producer_in), aborted),
                 platform::detached_logged("terminal producer reader"));
  const auto stop_consuming = consumer_in.read_stop();
  asio::co_spawn(ex, consumer_task(std::move(consumer_in), arrivals, link_ended, aborted),
                 platform::detached_logged("terminal consumer reader"));

  // Each envelope is handed to the core, then acknowledged. The hand-over waits while the
  // core's queue is full, but never past the end of the socket or of the core: a core that
  // is stuck can always be torn down.
  for (;;) {
    auto next = arrivals->try_receive();
    if (!next) {
      auto arrived = arrivals->ready();
      auto socket_end = until_closed(link_ended);
      auto core_end = until_closed(core_ended);
      auto first = co_await platform::select(std::move(arrived), std::move(socket_end), std::move(core_end));
      if (first.index() != 0) break;
      continue;
    }
    if (!inbound->try_send(std::move(next->envelope))) {
      auto handed = inbound->send(std::move(next->envelope));
      auto socket_end = until_closed(link_ended);
      auto core_end = until_closed(core_ended);
      auto first = co_await platform::select(std::move(handed), std::move(socket_end), std::move(core_end));
      if (first.index() != 0 || !std::get<0>(first)) break;  // the socket or the core has ended
    }
    std::string ack = ack_text(next->message_id);
    (void)co_await consumer_out.send_text(std::move(ack));
  }

  // The core stops at once, whatever it waits for, and leaves what is still queued undone; it
  // ends only when every shell of the connection has ended, so none of them outlives the
  // connection or meets the next one.
  inbound->close();
  arrivals->close();
  aborted->store(true);
  stop_draining();
  stop_consuming();
  outbound->close();
  stop.send(true);
  for (;;) {
    auto item = co_await core_ended->receive();
    if (!item) break;
  }
  spdlog::info("Terminal tunnel disconnected; reconnecting");
  co_await platform::sleep_for(platform::timing::scaled(durations::TERMINAL_RECONNECT_PAUSE));
  // The sockets go with this frame, without a closing handshake.
}

}  // namespace

std::optional<std::string> require_wss(std::string_view label, std::string_view url) {
  std::string trimmed = trim_trailing_slashes(url);
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::wss || parsed->encoded_host().empty()) {
    spdlog::error("Terminal tunnel: refusing non-wss {} URL: {}", label, url);
    return std::nullopt;
  }
  return trimmed;
}

platform::Result<std::pair<Bytes, std::string>> unwrap_bytes_from_pulsar(std::string_view text) {
  auto message = json::parse_record<PulsarConsumerMessage>(text);
  if (!message) return message.error();
  auto payload = platform::encoding::base64_decode_checked(message->payload);
  if (!payload) return payload.error();
  return std::pair{Bytes(payload->begin(), payload->end()), std::move(message->message_id)};
}

std::string ack_text(std::string_view message_id) {
  // The id is the broker's text: escaped, so that quotes in it cannot change the frame.
  return R"({"messageId":)" + nlohmann::json(std::string(message_id)).dump() + R"(,"ack":true})";
}

std::string wrap_envelope(const Bytes& envelope) {
  const std::string_view bytes(reinterpret_cast<const char*>(envelope.data()), envelope.size());
  return R"({"payload":")" + platform::encoding::base64_encode(bytes) + R"("})";
}

std::optional<Endpoints> endpoints_for(const api::TerminalTunnelResponse& grant, const std::string& agent_id) {
  Endpoints e;
  e.requests_channel = or_default(grant.requests_channel, "terminal-requests-", agent_id);
  e.responses_channel = or_default(grant.responses_channel, "terminal-responses-", agent_id);
  e.subscription = "terminal-agent-" + e.requests_channel;
  const auto& s = settings::get();
  auto consume = require_wss("consume", grant.consume_ws_url.value_or(s.broker_consumer_base));
  if (!consume) return std::nullopt;
  auto produce = require_wss("produce", grant.produce_ws_url.value_or(s.broker_producer_base));
  if (!produce) return std::nullopt;
  e.consume_base = std::move(*consume);
  e.produce_base = std::move(*produce);
  return e;
}

// Names go in as path segments and tokens as form-encoded query values, as on the other broker
// links: no value can change the address, and ordinary ones come out unchanged.
std::string consumer_url(const Endpoints& e, const api::TerminalTunnelResponse& grant) {
  const std::vector<std::pair<std::string, std::string>> query = {
      {"subscriptionType", "Key_Shared"}, {"receiverQueueSize", "100"}, {"token", grant.requests_token}};
  return e.consume_base + "/" + platform::encoding::url_path_segment(e.requests_channel) + "/" +
         platform::encoding::url_path_segment(e.subscription) + "?" + platform::encoding::form_urlencode(query);
}

std::string producer_url(const Endpoints& e, const api::TerminalTunnelResponse& grant) {
  const std::vector<std::pair<std::string, std::string>> query = {{"token", grant.responses_token}};
  return e.produce_base + "/" + platform::encoding::url_path_segment(e.responses_channel) + "?" +
         platform::encoding::form_urlencode(query);
}

asio::awaitable<void> terminal_tunnel_task(cc::SharedConnectionMode connection_mode) {
  LinkState link;
  // What the link keeps from the configuration. A read that fails for want of a resource is
  // tried again after the back-off; only a configuration without an agent id stops the link.
  for (;;) {
    const config::AgentConfig config = co_await load_config_until_read(link.backoff, "Terminal tunnel");
    auto credentials = config.credentials();
    if (!credentials) {
      spdlog::error("Terminal tunnel: {}; not starting", credentials.error().message);
      co_return;
    }
    link.agent_id = credentials->agent_id;
    if (link.agent_id.empty()) {
      spdlog::error("Terminal tunnel: no agent_id configured, not starting");
      co_return;
    }
    // Creating the pair writes the configuration to disk, under the identity's lock.
    auto keys = co_await platform::run_blocking([&] { return terminal_identity::load_or_create(config); });
    if (keys) {
      link.private_key = std::move(keys->private_key);
      link.verifier = terminal_cap::HmacCapVerifier::from_agent_secret(credentials->agent_secret);
      link.backoff.reset();
      break;
    }
    spdlog::error("Terminal tunnel: could not load/create Noise identity; trying again");
    co_await link.backoff.fail();
  }
  spdlog::info("Terminal tunnel starting for agent_id={}", link.agent_id);

  for (;;) {
    for (;;) {
      cc::ConnectionMode mode;
      {
        auto guard = co_await connection_mode->lock();
        mode = *guard;
      }
      if (mode != cc::ConnectionMode::Autonomous) break;
      co_await platform::sleep_for(platform::timing::scaled(durations::TERMINAL_MODE_POLL));
    }

    api::AgentApi agent_api{config::AgentConfig::load(), {}};
    auto answer = co_await agent_api.authorize();
    if (!answer) {
      co_await link.backoff.fail();
      continue;
    }
    if (!answer->terminal_tunnel) {
      spdlog::debug("Terminal tunnel: no grant in auth response (not enrolled yet); waiting");
      co_await platform::sleep_for(platform::timing::scaled(durations::TERMINAL_NO_GRANT_WAIT));
      continue;
    }
    const api::TerminalTunnelResponse grant = std::move(*answer->terminal_tunnel);
    auto endpoints = endpoints_for(grant, link.agent_id);
    if (!endpoints) {
      co_await link.backoff.wait();
      continue;
    }
    spdlog::info("Terminal tunnel gateways: consume={} produce={} (from_grant={}, channels_from_grant={})",
                 endpoints->consume_base, endpoints->produce_base, grant.consume_ws_url.has_value(),
                 grant.requests_channel.has_value());

    std::string consume_at = consumer_url(*endpoints, grant);
    auto consume_options = socket_options();
    auto consumer = co_await platform::ws::connect(std::move(consume_at), std::move(consume_options));
    if (!consumer) {
      spdlog::error("Terminal tunnel: consumer connect failed: {}", consumer.error().message);
      co_await link.backoff.fail();
      continue;
    }
    std::string produce_at = producer_url(*endpoints, grant);
    auto produce_options = socket_options();
    auto producer = co_await platform::ws::connect(std::move(produce_at), std::move(produce_options));
    if (!producer) {
      spdlog::error("Terminal tunnel: producer connect failed: {}", producer.error().message);
      co_await link.backoff.fail();
      continue;
    }
    link.backoff.reset();
    spdlog::info("Terminal tunnel connected ({} / {})", endpoints->requests_channel, endpoints->responses_channel);
    co_await serve_connection(link, std::move(*consumer), std::move(*producer));
  }
}

}  // namespace velmora::parts::terminal_tunnel
