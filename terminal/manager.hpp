// The terminal session manager: one task that serves every tunnel of one broker connection.
// It runs the Noise NK responder handshake per tunnel, decrypts and reassembles inbound
// application frames and dispatches them to sessions, turns shell output into encrypted Data
// frames, and reaps idle sessions and tunnels.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/channel.hpp"
#include "platform/duplex_stream.hpp"
#include "platform/watch.hpp"
#include "terminal/config.hpp"
#include "terminal/expected.hpp"
#include "terminal/frame.hpp"
#include "terminal/framing.hpp"
#include "terminal/noise.hpp"

namespace edge_terminal {

namespace manager {
// Largest joined payload of an inbound fragment series.
inline constexpr std::size_t REASSEMBLY_CAP = 1'048'576;
// Capacity of the channel between the sessions' pump tasks and the manager.
inline constexpr std::size_t SESSION_EVENT_CAPACITY = 256;
// Buffer of each direction of a session stream.
inline constexpr std::size_t SESSION_STREAM_BUFFER = 65'536;
// Shell output is coalesced into one Data frame until it reaches this size.
inline constexpr std::size_t COALESCE_LIMIT = 16'384;
// Client input of one session waits in a queue of its own until the session stream takes it.
// A frame is refused once this many bytes, or this many frames, are waiting before it.
inline constexpr std::size_t SESSION_INPUT_BYTES = 4 * 1'048'576;
inline constexpr std::size_t SESSION_INPUT_FRAMES = 1'024;

// Status byte of an OpenAck.
enum class OpenStatus : std::uint8_t {
  Opened = 0,           // opened, or already open
  TokenRejected = 1,    // the capability token does not admit the session
  TunnelFull = 2,       // the tunnel has max_sessions_per_tunnel sessions
  AllFull = 3,          // all tunnels together have max_sessions sessions
  IdentityMismatch = 4  // the token speaks for another identity than the tunnel's
};
}  // namespace manager

using Clock = std::chrono::steady_clock;
using EnvelopeChannel = velmora::platform::SharedChannel<Bytes>;

class TunnelError {
 public:
  enum class Kind { Frame, Noise, Stream, ChannelClosed };

  static TunnelError frame(frame::FrameError e) { return TunnelError(std::move(e)); }
  static TunnelError noise(noise::NoiseError e) { return TunnelError(std::move(e)); }
  static TunnelError stream(framing::TerminalError e) { return TunnelError(std::move(e)); }
  static TunnelError channel_closed() { return TunnelError(std::monostate{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The inner error's text, or "outbound channel closed".
  std::string to_string() const;

 private:
  using V = std::variant<frame::FrameError, noise::NoiseError, framing::TerminalError, std::monostate>;
  explicit TunnelError(V v) : v_(std::move(v)) {}
  V v_;
};

// What a session's pump task reports: a frame of shell output, or the end of the session
// stream (output is empty). A client may close a session and open another under the same id
// while the old shell is still ending; the generation tells the two apart, so that the old
// session's events never touch the new one.
struct SessionEvent {
  frame::TunnelId tunnel_id{};
  Bytes session_id;
  std::optional<framing::TerminalFrame> output;
  std::uint64_t generation = 0;
};

// What the manager's task waits for, queued in arrival order on one bounded channel (the
// session-event channel): inbound envelopes and the end of the inbound channel (moved there by
// a forwarder), session events from the pump tasks, and ticks of the idle reaper.
struct ReaperTick {};
struct InboundClosed {};
using ManagerInput = std::variant<Bytes, SessionEvent, ReaperTick, InboundClosed>;
using SessionEventChannel = velmora::platform::SharedChannel<ManagerInput>;

// The client input of one session on its way to the shell. The manager queues frames without
// ever waiting; the session's input task writes them into the session stream, waiting as long
// as the shell takes to read them. So a shell that does not read holds up its own input only.
class SessionInput {
 public:
  SessionInput() : frames_(manager::SESSION_INPUT_FRAMES) {}

  // Queues a frame. False when the queue is full (manager::SESSION_INPUT_BYTES or _FRAMES
  // waiting); then nothing is queued. Once the session stream has failed, frames are taken and
  // dropped: they could not be written either, and the session ends through its end event.
  bool push(framing::TerminalFrame frame);
  // The next frame for the session stream; nothing once the queue is closed.
  boost::asio::awaitable<std::optional<framing::TerminalFrame>> next();
  // After a frame of `bytes` has been written (or failed to be).
  void written(std::size_t bytes) { bytes_ -= bytes; }
  // The session stream failed: later frames are dropped.
  void broken() { broken_ = true; }
  // No more input: what is still queued is dropped.
  void close() { frames_.close(); }

 private:
  velmora::platform::Channel<framing::TerminalFrame> frames_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<bool> broken_{false};
};

// A session of a tunnel as the manager keeps it. Dropping the handle closes the session's
// input and stops the session's shell task: its terminal is hung up and the shell is ended
// (forced after a short grace), so no shell outlives its session, not even one that does not
// read its input.
class SessionHandle {
 public:
  SessionHandle(std::shared_ptr<SessionInput> input, velmora::platform::WatchSender<bool> stop,
                std::uint64_t generation, Clock::time_point now)
      : input_(std::move(input)), stop_(std::move(stop)), generation_(generation), last_activity(now) {}
  SessionHandle(SessionHandle&& o) noexcept;
  SessionHandle& operator=(SessionHandle&& o) noexcept;
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
  ~SessionHandle();

  SessionInput& input() { return *input_; }
  // Told apart from earlier and later sessions under the same id (see SessionEvent).
  std::uint64_t generation() const { return generation_; }

 private:
  void release();
  std::shared_ptr<SessionInput> input_;
  std::optional<velmora::platform::WatchSender<bool>> stop_;
  std::uint64_t generation_ = 0;

 public:
  Clock::time_point last_activity;
};

// Keeps count of the session tasks (shell and pump) that still run, so that the manager can
// wait for them before it returns. Each task holds a token for as long as it runs.
class SessionTasks {
 public:
  SessionTasks();
  // A token to hold while a task runs; nothing once wait_all() has begun.
  std::shared_ptr<void> token() const { return token_; }
  // Waits until every token handed out is gone.
  boost::asio::awaitable<void> wait_all();

 private:
  velmora::platform::SharedChannel<Unit> done_;  // closed when the last token goes
  std::shared_ptr<void> token_;
};

// The state of one tunnel, owned by the manager's task.
struct TunnelState {
  explicit TunnelState(std::size_t reassembly_cap);

  std::optional<noise::NoiseSession> noise;  // present once a handshake has completed
  frame::Reassembler reassembler;
  std::map<Bytes, SessionHandle, BytesLess> sessions;
  Clock::time_point last_activity;
  std::optional<std::string> identity;  // bound by the first token that names one
  std::uint32_t epoch = 0;              // of the last completed handshake
  // Since when the tunnel waits for a session to be opened: its first handshake, or the first
  // handshake after it had opened one. A tunnel that has never opened a session does not win
  // more time by shaking hands again.
  Clock::time_point awaiting_session_since;
  bool session_opened = false;  // since the last completed handshake
  std::uint64_t created = 0;    // order of creation among the tunnels: the lowest is the oldest
};

namespace manager {

// A session id as text for log lines (invalid UTF-8 replaced).
std::string session_text(const Bytes& id);

// An unfragmented application frame. (Coroutines build frames through these plain functions:
// GCC 12 destroys brace-initialised aggregates twice inside coroutines.)
frame::AppFrame make_app_frame(frame::AppFrameType type, Bytes session_id, Bytes payload);
// A session event as queued for the manager; no frame means the session stream ended.
ManagerInput make_session_event(const frame::TunnelId& tunnel_id, Bytes session_id, std::uint64_t generation,
                                std::optional<framing::TerminalFrame> output);

// Set to true (or dropped) by whoever wants a running run_tunnel to stop.
using StopSignal = velmora::platform::WatchReceiver<bool>;

// Serves tunnels until `inbound` is closed (success), a TunnelError occurs, or `stop` is set
// or its sender is gone (success). A stop takes effect at once: envelopes still queued are
// not handled, and a wait (for a session stream or the outbound channel) is abandoned.
// Every envelope produced goes to `outbound`, waiting while it is full. Whatever the reason,
// every session is dropped on the way out and run_tunnel returns only once all the sessions'
// shells have ended.
boost::asio::awaitable<Expected<Unit, TunnelError>> run_tunnel(TerminalConfig config, Bytes private_key,
                                                               std::shared_ptr<CapVerifier> verifier,
                                                               EnvelopeChannel inbound, EnvelopeChannel outbound,
                                                               std::optional<StopSignal> stop = std::nullopt);

// Joins shell output of one session (of one generation) that is already queued on `inputs` to
// `first`, until the buffer holds COALESCE_LIMIT bytes or more; never waits. The first queued
// input that does not belong (another session's output, an end, an envelope, a tick) is taken
// and left in `set_aside`.
Bytes coalesce_output(Bytes first, const frame::TunnelId& tunnel_id, const Bytes& session_id, std::uint64_t generation,
                      velmora::platform::Channel<ManagerInput>& inputs, std::optional<ManagerInput>& set_aside);

// Encodes, seals and sends one application frame on an established tunnel.
boost::asio::awaitable<Expected<Unit, TunnelError>> seal_and_send(noise::NoiseSession& noise,
                                                                  const frame::TunnelId& tunnel_id, std::uint32_t epoch,
                                                                  const frame::AppFrame& frame,
                                                                  const EnvelopeChannel& outbound);

// Answers an Open with one status byte.
boost::asio::awaitable<Expected<Unit, TunnelError>> send_open_ack(noise::NoiseSession& noise,
                                                                  const frame::TunnelId& tunnel_id, std::uint32_t epoch,
                                                                  const Bytes& session_id, OpenStatus status,
                                                                  const EnvelopeChannel& outbound);

// What dispatch needs besides the tunnel and the frame.
struct DispatchContext {
  const TerminalConfig& config;
  CapVerifier& verifier;
  const SessionEventChannel& events;
  const EnvelopeChannel& outbound;
  const SessionTasks& tasks;
  std::uint64_t& next_generation;  // of the next session opened
};

// Acts on one complete inbound application frame of an established tunnel: session input,
// open, resize, close or ping. `total_sessions` is the number of sessions over all tunnels.
// Session input is queued for the session and never waited for: a session whose input queue
// is full is closed (its Close is sent). Input for a session whose shell has already ended
// cannot be written; that session ends through its pending end event (its Close is sent then),
// and nothing else is affected.
boost::asio::awaitable<Expected<Unit, TunnelError>> dispatch(TunnelState& tunnel, const frame::TunnelId& tunnel_id,
                                                             frame::AppFrame frame, std::size_t total_sessions,
                                                             const DispatchContext& ctx);

// Starts a session: the session stream, the shell task, the input task and the pump task;
// writes the start word and the initial window size; records the session in the tunnel.
boost::asio::awaitable<Expected<Unit, TunnelError>> open_session(TunnelState& tunnel, const frame::TunnelId& tunnel_id,
                                                                 const Bytes& session_id, std::uint16_t cols,
                                                                 std::uint16_t rows, const DispatchContext& ctx);

}  // namespace manager

}  // namespace edge_terminal
