// Session dispatch: what the manager does with each complete inbound application frame, and
// the two tasks (shell and pump) that every open session runs.
#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <string_view>

#include "platform/detached.hpp"
#include "terminal/manager.hpp"
#include "terminal/pty.hpp"
#include "terminal/text.hpp"

namespace edge_terminal::manager {

namespace {

using frame::AppFrame;
using frame::AppFrameType;
using velmora::platform::DuplexReadHalf;
using velmora::platform::DuplexStream;
using velmora::platform::DuplexWriteHalf;

std::uint16_t be16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((std::uint16_t{b[at]} << 8) | std::uint16_t{b[at + 1]});
}

struct OpenRequest {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  Bytes token;
};

// columns (2), rows (2), token length n (2), token (n); short payloads fall back to 80x24
// and an empty token, a truncated token to an empty one.
OpenRequest parse_open(const Bytes& p) {
  OpenRequest req;
  if (p.size() < 6) return req;
  req.cols = be16(p, 0);
  req.rows = be16(p, 2);
  const std::size_t n = be16(p, 4);
  if (p.size() >= 6 + n) req.token.assign(p.begin() + 6, p.begin() + 6 + static_cast<std::ptrdiff_t>(n));
  return req;
}

// The answer to an Open, before any session is started: token, identity, already open and the
// two session limits, checked in that order. An Open for a session that is already open needs
// a token like any other, so that no one but a token holder learns or touches the session.
OpenStatus admit(TunnelState& tunnel, bool known, const Bytes& session_id, const Bytes& token,
                 std::size_t total_sessions, const DispatchContext& ctx) {
  if (!ctx.verifier.verify(session_id, token)) return OpenStatus::TokenRejected;
  if (auto identity = ctx.verifier.identity_of(token)) {
    if (!tunnel.identity) {
      tunnel.identity = std::move(identity);
    } else if (*tunnel.identity != *identity) {
      return OpenStatus::IdentityMismatch;
    }
  }
  if (known) return OpenStatus::Opened;
  if (tunnel.sessions.size() >= ctx.config.max_sessions_per_tunnel) return OpenStatus::TunnelFull;
  if (total_sessions >= ctx.config.max_sessions) return OpenStatus::AllFull;
  return OpenStatus::Opened;
}

// Runs the session's shell behind the shell end of the session stream, until the shell or the
// stream ends or `stop` says so (the session's handle is gone). When it returns the shell end
// is released, and the pump task sees the end of the stream. Both session tasks hold
// `running` until they end, so that the manager can wait for them.
boost::asio::awaitable<void> shell_task(DuplexStream shell_end, std::vector<std::string> shell, std::string home,
                                        Bytes session_id, pty::ServeStop stop,
                                        [[maybe_unused]] std::shared_ptr<void> running) {
  auto served = co_await pty::serve_terminal_connection_with(shell_end, shell_end, shell, home, std::move(stop));
  shell_end.close();
  if (!served) {
    spdlog::error("terminal session {}: shell '{}' failed: {}", session_text(session_id),
                  shell.empty() ? std::string() : shell.front(), served.error().to_string());
  }
}

// Carries the shell's output frames to the manager, then reports the end of the session.
boost::asio::awaitable<void> pump_task(DuplexReadHalf reader, Bytes session_id, std::uint64_t generation,
                                       frame::TunnelId tunnel_id, SessionEventChannel events,
                                       [[maybe_unused]] std::shared_ptr<void> running) {
  for (;;) {
    auto frame = co_await framing::read_frame(reader);
    if (!frame) break;
    auto output = make_session_event(tunnel_id, session_id, generation, std::move(*frame));
    const bool delivered = co_await events->send(std::move(output));
    if (!delivered) co_return;
  }
  auto ended = make_session_event(tunnel_id, std::move(session_id), generation, std::nullopt);
  co_await events->send(std::move(ended));
}

// Writes the session's queued input into the session stream, waiting while the shell does not
// read, then ends the stream's writing direction. A failed write means the shell end of the
// stream is gone (the shell has ended) while the session's end event is still on its way: the
// session ends when that event is handled, and its Close goes out then, as for a shell that
// could not start. Later input is dropped meanwhile.
boost::asio::awaitable<void> input_task(DuplexWriteHalf writer, std::shared_ptr<SessionInput> input,
                                        [[maybe_unused]] std::shared_ptr<void> running) {
  for (;;) {
    auto frame = co_await input->next();
    if (!frame) break;
    auto written = co_await framing::write_frame(writer, *frame);
    input->written(frame->data() != nullptr ? frame->data()->bytes.size() : 0);
    if (!written) {
      input->broken();
      break;
    }
  }
  writer.shutdown_write();
}

// Queues one frame of client input for a session's shell. A session whose queue is full (its
// shell does not keep up with its input) is closed, with its Close; nothing else waits for it.
boost::asio::awaitable<Expected<Unit, TunnelError>> queue_input(
    TunnelState& tunnel, const frame::TunnelId& tunnel_id, std::map<Bytes, SessionHandle, BytesLess>::iterator session,
    framing::TerminalFrame frame, const DispatchContext& ctx) {
  session->second.last_activity = Clock::now();
  if (session->second.input().push(std::move(frame))) co_return Unit{};
  const Bytes session_id = session->first;
  spdlog::warn("terminal session {}: input queue full; session closed", session_text(session_id));
  tunnel.sessions.erase(session);
  const AppFrame close = make_app_frame(AppFrameType::Close, session_id, {});
  auto sent = co_await seal_and_send(*tunnel.noise, tunnel_id, tunnel.epoch, close, ctx.outbound);
  co_return sent;
}

}  // namespace

boost::asio::awaitable<Expected<Unit, TunnelError>> open_session(TunnelState& tunnel, const frame::TunnelId& tunnel_id,
                                                                 const Bytes& session_id, std::uint16_t cols,
                                                                 std::uint16_t rows, const DispatchContext& ctx) {
  auto ex = co_await boost::asio::this_coro::executor;
  const std::uint64_t generation = ctx.next_generation++;
  auto [mine, theirs] = DuplexStream::make_pair(ex, SESSION_STREAM_BUFFER);
  auto [stop, stop_signal] = velmora::platform::make_watch(false);
  boost::asio::co_spawn(ex,
                        shell_task(std::move(theirs), ctx.config.shell, ctx.config.home, session_id,
                                   std::move(stop_signal), ctx.tasks.token()),
                        velmora::platform::detached_logged("terminal shell"));
  static constexpr std::array<std::uint8_t, 2> start_word{0x00, 0x01};
  // These writes only fail when the shell end is already gone (a shell that could not start
  // and returned at once). That is the session ending, not a fault of the whole manager: the
  // pump below then sees the end of the stream and the client gets the session's Close.
  auto started = co_await framing::write_all(mine, ByteView(start_word));
  if (started) {
    const framing::TerminalFrame initial_size = pty::resize_frame(cols, rows);
    auto sized = co_await framing::write_frame(mine, initial_size);
    (void)sized;
  }
  auto [reader, writer] = DuplexStream::split(std::move(mine));
  boost::asio::co_spawn(ex,
                        pump_task(std::move(reader), session_id, generation, tunnel_id, ctx.events, ctx.tasks.token()),
                        velmora::platform::detached_logged("terminal session pump"));
  auto input = std::make_shared<SessionInput>();
  boost::asio::co_spawn(ex, input_task(std::move(writer), input, ctx.tasks.token()),
                        velmora::platform::detached_logged("terminal session input"));
  tunnel.sessions.insert_or_assign(session_id,
                                   SessionHandle(std::move(input), std::move(stop), generation, Clock::now()));
  tunnel.session_opened = true;
  co_return Unit{};
}

boost::asio::awaitable<Expected<Unit, TunnelError>> dispatch(TunnelState& tunnel, const frame::TunnelId& tunnel_id,
                                                             frame::AppFrame frame, std::size_t total_sessions,
                                                             const DispatchContext& ctx) {
  const auto session = tunnel.sessions.find(frame.session_id);
  const bool known = session != tunnel.sessions.end();
  switch (frame.type) {
    case AppFrameType::Data: {
      if (!known) co_return Unit{};
      auto queued = co_await queue_input(tunnel, tunnel_id, session, pty::data_frame(std::move(frame.payload)), ctx);
      co_return queued;
    }
    case AppFrameType::Resize: {
      if (frame.payload.size() < 4 || !known) co_return Unit{};
      auto queued = co_await queue_input(tunnel, tunnel_id, session,
                                         pty::resize_frame(be16(frame.payload, 0), be16(frame.payload, 2)), ctx);
      co_return queued;
    }
    case AppFrameType::Close:
      if (known) tunnel.sessions.erase(session);
      co_return Unit{};
    case AppFrameType::Ping: {
      if (known) session->second.last_activity = Clock::now();
      // The echo must fit one Noise message. A Ping joined from fragments may not: it is dropped,
      // since a failed seal would end every tunnel of the connection.
      if (frame::APP_FRAME_HEADER_LEN + frame.session_id.size() + frame.payload.size() > noise::MAX_PLAINTEXT_LEN) {
        spdlog::warn("terminal: ping of {} bytes is too large to echo; dropped", frame.payload.size());
        co_return Unit{};
      }
      const AppFrame echo = make_app_frame(AppFrameType::Ping, frame.session_id, std::move(frame.payload));
      auto result_1 = co_await seal_and_send(*tunnel.noise, tunnel_id, tunnel.epoch, echo, ctx.outbound);
      co_return result_1;
    }
    case AppFrameType::OpenAck:
      co_return Unit{};
    case AppFrameType::Open:
      break;
  }

  const OpenRequest req = parse_open(frame.payload);
  OpenStatus status = admit(tunnel, known, frame.session_id, req.token, total_sessions, ctx);
  if (known && status == OpenStatus::Opened) session->second.last_activity = Clock::now();
  if (!known && status == OpenStatus::Opened) {
    auto opened = co_await open_session(tunnel, tunnel_id, frame.session_id, req.cols, req.rows, ctx);
    if (!opened) co_return opened;
  }
  auto sent = co_await send_open_ack(*tunnel.noise, tunnel_id, tunnel.epoch, frame.session_id, status, ctx.outbound);
  co_return sent;
}

}  // namespace edge_terminal::manager
