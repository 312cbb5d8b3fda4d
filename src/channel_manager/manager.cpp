#include "channel_manager/manager.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <iterator>
#include <utility>

#include "parts/cc/program_logs.hpp"
#include "parts/durations.hpp"
#include "parts/log_positions.hpp"
#include "platform/detached.hpp"
#include "platform/interval.hpp"
#include "platform/run_to_end.hpp"
#include "platform/timing.hpp"
#include "terminal/text.hpp"

namespace velmora::channel_manager {

namespace asio = boost::asio;
namespace durations = parts::durations;
using platform::timing::scaled;

namespace {

// Writes a program's log frames in chunks of 100, one frame per message, with a short pause after
// each chunk. Gives the first write error; the chunks after it are not written.
asio::awaitable<std::optional<std::string>> write_log_chunks(platform::ws::Connection& stream,
                                                             std::vector<std::string> messages) {
  constexpr std::size_t kChunk = 100;
  for (std::size_t start = 0; start < messages.size(); start += kChunk) {
    const std::size_t end = std::min(messages.size(), start + kChunk);
    std::vector<std::string> chunk(std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(start)),
                                   std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(end)));
    auto [sent, status] = co_await stream.send_texts(std::move(chunk));
    (void)sent;
    if (!status) co_return status.error().message;
    co_await platform::sleep_for(scaled(durations::CHANNEL_CHUNK_PAUSE));
  }
  co_return std::nullopt;
}

ChannelProviderErr make_err(ChannelProviderErr::Kind kind, std::string message) {
  return ChannelProviderErr(kind, std::move(message));
}

// Sets refresh_tailing in the program's position record (an empty one when it cannot be read);
// a record that has the value already is not written again.
asio::awaitable<void> set_refresh_tailing(std::string program_id, bool value) {
  // Named first: g++ 12 destroys a capturing lambda twice when it is a temporary inside a
  // co_await expression.
  parts::program_logs::PositionsChange change = [value](parts::program_logs::LogPositions& record) {
    const bool changed = record.refresh_tailing != value;
    record.refresh_tailing = value;
    return changed;
  };
  co_await parts::program_logs::change_positions(std::move(program_id), std::move(change));
}

// The channels of the map as they stand; the map's lock is held only while they are copied.
asio::awaitable<std::vector<std::pair<std::string, SharedSocket>>> channels_in(const SharedSocketMap& sockets) {
  auto map = co_await sockets->lock();
  co_return std::vector<std::pair<std::string, SharedSocket>>(map->begin(), map->end());
}

// The first channel of the program, and its connection.
asio::awaitable<std::optional<std::shared_ptr<platform::ws::Connection>>> connection_of(const SharedSocketMap& sockets,
                                                                                        const std::string& program_id) {
  const auto channels = co_await channels_in(sockets);
  for (const auto& [name, shared_socket] : channels) {
    auto socket = co_await shared_socket->lock();
    if (socket->program_id == program_id) co_return socket->stream;
  }
  co_return std::nullopt;
}

// A two-column text table with a border, as the keep-alive's debug record shows it.
std::string format_table(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t w1 = 0;
  std::size_t w2 = 0;
  for (const auto& [a, b] : rows) {
    w1 = std::max(w1, a.size());
    w2 = std::max(w2, b.size());
  }
  // Built piece by piece: g++ 12 at -O3 reports a false -Wrestrict for a literal joined to a
  // temporary string.
  std::string rule = "+";
  rule.append(w1 + 2, '-').append("+").append(w2 + 2, '-').append("+");
  std::string out = rule;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out += fmt::format("\n| {:<{}} | {:<{}} |", rows[i].first, w1, rows[i].second, w2);
    if (i == 0) out += "\n" + rule;
  }
  out += "\n" + rule;
  return out;
}

asio::awaitable<void> keep_alive_task(SharedSocketMap sockets) {
  for (;;) {
    spdlog::debug("Pinging program channels.");
    co_await platform::sleep_for(scaled(durations::CHANNEL_KEEP_ALIVE_PAUSE));
    co_await ChannelManager::keep_alive_pass(sockets);
  }
}

asio::awaitable<void> resync_task(platform::Shared<ChannelManager> manager,
                                  parts::cc::SharedProgramLogsFlag program_logs_up_to_date) {
  platform::Interval every(co_await asio::this_coro::executor, scaled(durations::CHANNEL_RESYNC_PERIOD));
  for (;;) {
    co_await every.tick();
    // The task's own lock: no other task ever waits for it.
    auto guard = co_await manager->lock();
    auto outcome = co_await guard->update_managed_channels(program_logs_up_to_date);
    if (outcome) spdlog::debug("Failed to update managed channels: {}", outcome->display());
  }
}

asio::awaitable<void> message_processing_task(SharedSocketMap sockets,
                                              std::shared_ptr<platform::ChangeNotice> arrivals) {
  for (;;) {
    co_await platform::sleep_for(scaled(durations::CHANNEL_PROCESSING_PAUSE));
    // A pass that took nothing, while nothing arrived on any channel, is followed by passes
    // that take nothing until something arrives: sleep until then. The channels' locks are
    // free meanwhile, and a channel added later rings the same notice.
    const auto seen = arrivals->version();
    if (!co_await ChannelManager::message_processing_pass(sockets)) co_await arrivals->changed_since(seen);
  }
}

}  // namespace

std::string_view to_string(ChannelProviderErr::Kind kind) {
  switch (kind) {
    case ChannelProviderErr::Kind::WebSocketConnErr:
      return "WebSocketConnErr";
    case ChannelProviderErr::Kind::UnknownWebSocketTypeReturned:
      return "UnknownWebSocketTypeReturned";
    case ChannelProviderErr::Kind::CannotSendMsgErr:
      return "CannotSendMsgErr";
    case ChannelProviderErr::Kind::NoChannelFound:
      return "NoChannelFound";
    case ChannelProviderErr::Kind::NoGrants:
      return "NoGrants";
  }
  return "Unknown";
}

std::string ChannelProviderErr::display() const {
  switch (kind_) {
    case Kind::WebSocketConnErr:
      return "WebSocket connection failed: " + message_;
    case Kind::UnknownWebSocketTypeReturned:
      return "Unknown type of web socket returned: " + message_;
    case Kind::CannotSendMsgErr:
      return "Cannot send message: " + message_;
    case Kind::NoChannelFound:
      return "No channel found for the given parameter: " + message_;
    case Kind::NoGrants:
      return "No channel grants: " + message_;
  }
  return message_;
}

std::string ChannelProviderErr::debug() const {
  return fmt::format("{}({})", to_string(kind_), edge_terminal::text::quoted(message_));
}

ChannelManager::ChannelManager(std::shared_ptr<ChannelApiProvider> provider)
    : api(std::move(provider)),
      sockets(platform::make_shared_mutex(SocketMap{})),
      arrivals(std::make_shared<platform::ChangeNotice>()) {}

asio::awaitable<ChannelOutcome> ChannelManager::initialize(parts::cc::SharedProgramLogsFlag program_logs_up_to_date) {
  auto grants = co_await api->get_channel_grants();
  if (!grants) {
    co_return make_err(ChannelProviderErr::Kind::NoGrants,
                       "Failed to retrieve channel grants during initialisation. The API returned no data.");
  }
  for (auto& grant : *grants) {
    auto outcome = co_await add_managed_channel(std::move(grant), program_logs_up_to_date);
    if (outcome) co_return outcome;
  }
  const auto ex = co_await asio::this_coro::executor;
  handle_keep_alives(ex, sockets);
  handle_channels(ex, platform::make_shared_mutex(ChannelManager(*this)), program_logs_up_to_date);
  handle_message_processing(ex, sockets, arrivals);
  co_return std::nullopt;
}

asio::awaitable<ChannelManager> copy_of(const SharedChannelManager& manager) {
  auto guard = co_await manager->lock();
  co_return *guard;
}

asio::awaitable<ChannelOutcome> ChannelManager::update_managed_channels(
    parts::cc::SharedProgramLogsFlag program_logs_up_to_date) {
  auto grants = co_await api->get_channel_grants();
  if (!grants) co_return make_err(ChannelProviderErr::Kind::NoGrants, "No channel grants found.");
  for (auto& grant : *grants) {
    bool known = false;
    {
      auto map = co_await sockets->lock();
      known = map->contains(grant.channel_name);
    }
    if (known) continue;
    spdlog::info("New channel with name {} discovered. Adding to managed list.", grant.channel_name);
    auto outcome = co_await add_managed_channel(std::move(grant), program_logs_up_to_date);
    if (outcome) co_return outcome;
  }
  co_return std::nullopt;
}

asio::awaitable<ChannelOutcome> ChannelManager::add_managed_channel(
    ChannelGrant grant, parts::cc::SharedProgramLogsFlag program_logs_up_to_date) {
  if (grant.channel_type.type != PROGRAM_LOG_CHANNEL_TYPE) {
    co_return make_err(ChannelProviderErr::Kind::UnknownWebSocketTypeReturned, grant.channel_type.type);
  }
  // Connected before the map is locked: the other users of the map do not wait for the peer.
  auto connection = co_await get_web_socket(grant.url, arrivals);
  if (!connection) co_return make_err(ChannelProviderErr::Kind::WebSocketConnErr, connection.error().message);
  Socket socket{std::make_shared<platform::ws::Connection>(std::move(connection).value()),
                std::move(grant.channel_type.program_id)};
  {
    auto map = co_await sockets->lock();
    (*map)[grant.channel_name] = platform::make_shared_mutex(std::move(socket));
  }
  {
    auto flag = co_await program_logs_up_to_date->lock();
    *flag = false;
  }
  co_return std::nullopt;
}

asio::awaitable<platform::Result<platform::ws::Connection>> ChannelManager::get_web_socket(
    std::string url, std::shared_ptr<platform::ChangeNotice> arrivals) {
  platform::ws::ConnectOptions options;
  options.arrivals = std::move(arrivals);
  options.connect_timeout = scaled(durations::CHANNEL_CONNECT_TIMEOUT);
  options.write_timeout = scaled(durations::CHANNEL_WRITE_TIMEOUT);
  co_return co_await platform::ws::connect(std::move(url), std::move(options));
}

asio::awaitable<ChannelOutcome> ChannelManager::send_program_log(std::string program_id, std::string message,
                                                                 std::string timestamp) {
  const auto stream = co_await connection_of(sockets, program_id);
  std::optional<std::string> write_error;
  if (stream) {
    std::string frame = parts::cc::program_logs::create_payload(message, timestamp).dump();
    auto sent = co_await (*stream)->send_text(std::move(frame));
    spdlog::debug("sent PROGRAM_LOG: {} with the timestamp: {}", message, timestamp);
    if (!sent) write_error = sent.error().message;
  }
  if (stream && !write_error) co_return std::nullopt;
  co_await parts::cc::program_logs::update_log_position(program_id, timestamp);
  if (stream) co_return make_err(ChannelProviderErr::Kind::CannotSendMsgErr, *write_error);
  co_return make_err(ChannelProviderErr::Kind::NoChannelFound, program_id);
}

asio::awaitable<ChannelOutcome> ChannelManager::send_program_batch_logs(std::string program_id,
                                                                        std::vector<std::string> messages) {
  const auto stream = co_await connection_of(sockets, program_id);
  if (!stream) co_return make_err(ChannelProviderErr::Kind::NoChannelFound, program_id);
  // Once the first frame is written the batch is finished, also when the caller is stopped
  // meanwhile: the caller records the position of what went out, and a batch cut short there
  // would leave lines the cloud has as unsent.
  const auto count = messages.size();
  auto writes = write_log_chunks(**stream, std::move(messages));
  const auto write_error = co_await platform::run_to_end(std::move(writes));
  spdlog::debug("Sent {} logs for batching.", count);
  if (write_error) co_return make_err(ChannelProviderErr::Kind::CannotSendMsgErr, *write_error);
  co_return std::nullopt;
}

void ChannelManager::handle_keep_alives(const asio::any_io_executor& ex, SharedSocketMap sockets) {
  asio::co_spawn(ex, keep_alive_task(std::move(sockets)), platform::detached_logged("channel keep-alive"));
}

void ChannelManager::handle_channels(const asio::any_io_executor& ex, platform::Shared<ChannelManager> manager,
                                     parts::cc::SharedProgramLogsFlag program_logs_up_to_date) {
  asio::co_spawn(ex, resync_task(std::move(manager), std::move(program_logs_up_to_date)),
                 platform::detached_logged("channel re-sync"));
}

void ChannelManager::handle_message_processing(const asio::any_io_executor& ex, SharedSocketMap sockets,
                                               std::shared_ptr<platform::ChangeNotice> arrivals) {
  asio::co_spawn(ex, message_processing_task(std::move(sockets), std::move(arrivals)),
                 platform::detached_logged("channel message processing"));
}

asio::awaitable<void> ChannelManager::keep_alive_pass(SharedSocketMap sockets) {
  const auto channels = co_await channels_in(sockets);

  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(channels.size() + 1);
  rows.emplace_back("Channel", "Pings in flight");
  for (const auto& [name, shared_socket] : channels) {
    auto socket = co_await shared_socket->lock();
    rows.emplace_back(name, std::to_string(socket->pings_in_flight));
  }
  spdlog::debug("\n{}", format_table(rows));

  // No lock is held across the pings' writes, the position saves or the pauses: the senders and
  // the message processing go on meanwhile. A ping is counted before it is written, so that its
  // answer, read at once, finds it counted.
  std::vector<std::pair<std::string, SharedSocket>> removed;
  for (const auto& [name, shared_socket] : channels) {
    std::uint16_t pings;
    std::shared_ptr<platform::ws::Connection> stream;
    std::string program_id;
    {
      auto socket = co_await shared_socket->lock();
      pings = socket->pings_in_flight;
      if (pings <= 2) socket->pings_in_flight = static_cast<std::uint16_t>(pings + 1);
      stream = socket->stream;
      program_id = socket->program_id;
    }
    if (pings > 2) {
      spdlog::debug("Channel '{}' failed to respond after {} pings. Removing it.", name, pings);
      removed.emplace_back(name, shared_socket);
      continue;
    }
    auto sent = co_await stream->send_ping();
    if (!sent) {
      removed.emplace_back(name, shared_socket);
      continue;
    }
    if (pings > 0) {
      co_await set_refresh_tailing(program_id, true);
      {
        // Marked once the freeze is on disk: a frame that comes after it releases it.
        auto socket = co_await shared_socket->lock();
        socket->froze_position = true;
      }
      spdlog::debug("Instructed to re-position the logs for program_id {}", program_id);
      co_await platform::sleep_for(scaled(durations::CHANNEL_REPOSITION_PAUSE));
    }
  }
  if (removed.empty()) co_return;
  auto map = co_await sockets->lock();
  for (const auto& [name, shared_socket] : removed) {
    // A channel opened again under the same name meanwhile stays.
    auto it = map->find(name);
    if (it != map->end() && it->second == shared_socket) map->erase(it);
  }
}

asio::awaitable<bool> ChannelManager::message_processing_pass(SharedSocketMap sockets) {
  using platform::ws::ItemKind;
  bool took = false;
  const auto channels = co_await channels_in(sockets);
  for (const auto& [name, shared_socket] : channels) {
    std::shared_ptr<platform::ws::Connection> stream;
    {
      auto socket = co_await shared_socket->lock();
      stream = socket->stream;
    }
    // Read without the socket's lock: the senders and the keep-alive go on meanwhile.
    auto item = co_await stream->read(scaled(durations::CHANNEL_READ_WAIT));
    if (!item || item->is(ItemKind::Error) || item->is(ItemKind::End)) continue;
    took = true;
    bool release = item->is(ItemKind::Text);
    std::string program_id;
    {
      auto socket = co_await shared_socket->lock();
      socket->pings_in_flight = 0;
      // The channel answers again: a freeze the keep-alive put on the position for it ends,
      // whatever the frame.
      release = std::exchange(socket->froze_position, false) || release;
      program_id = socket->program_id;
    }
    if (!item->is(ItemKind::Text) && !item->is(ItemKind::Pong)) {
      spdlog::debug("Unsupported message type received on channel {}.", name);
    }
    if (release) co_await set_refresh_tailing(std::move(program_id), false);
  }
  co_return took;
}

}  // namespace velmora::channel_manager
