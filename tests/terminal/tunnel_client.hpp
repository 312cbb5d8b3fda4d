// A terminal client for tests: speaks to manager::run_tunnel through its envelope channels the
// way a remote client does (Noise NK initiator, application frames, capability tokens).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <utility>

#include "platform/channel.hpp"
#include "terminal/frame.hpp"
#include "terminal/manager.hpp"
#include "terminal/noise.hpp"
#include "tests/terminal/harness.hpp"

namespace velmora::testing {

using edge_terminal::Bytes;
using edge_terminal::ByteView;
using edge_terminal::frame::AppFrame;
using edge_terminal::frame::AppFrameType;
using edge_terminal::frame::EnvelopeKind;
using edge_terminal::frame::TunnelId;

inline Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string to_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Polls the captured log for a line written by another thread; false after WAIT_LIMIT.
template <typename Logs>
bool wait_log(const Logs& logs, const std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (!logs.contains(line)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline TunnelId tunnel_id(std::uint8_t n) {
  TunnelId id{};
  id.fill(n);
  return id;
}

// Open payload: columns, rows, token length, token.
inline Bytes open_payload(std::uint16_t cols, std::uint16_t rows, const std::string& token) {
  Bytes p{static_cast<std::uint8_t>(cols >> 8),         static_cast<std::uint8_t>(cols),
          static_cast<std::uint8_t>(rows >> 8),         static_cast<std::uint8_t>(rows),
          static_cast<std::uint8_t>(token.size() >> 8), static_cast<std::uint8_t>(token.size())};
  p.insert(p.end(), token.begin(), token.end());
  return p;
}

// One manager under test with its channels, and the client side of any number of tunnels.
class TunnelRig {
 public:
  using Outcome = std::optional<edge_terminal::Expected<edge_terminal::Unit, edge_terminal::TunnelError>>;

  TunnelRig(edge_terminal::TerminalConfig config, std::shared_ptr<edge_terminal::CapVerifier> verifier)
      : rt_(std::make_unique<Runtime>(4)),
        keys_(*edge_terminal::noise::generate_keypair()),
        inbound_(platform::make_channel<Bytes>(64)),
        outbound_(platform::make_channel<Bytes>(64)) {
    result_ = rt_->spawn(run(std::move(config), keys_.private_key, std::move(verifier), inbound_, outbound_));
    rt_->spawn(drain(outbound_, sent_));
  }
  ~TunnelRig() {
    inbound_->close();
    if (result_.valid()) (void)result_.wait_for(WAIT_LIMIT);
    outbound_->close();
    rt_.reset();  // stops every task before the members they use go away
  }

  Runtime& runtime() { return *rt_; }
  const Bytes& agent_public_key() const { return keys_.public_key; }
  const platform::SharedChannel<Bytes>& inbound() { return inbound_; }
  const platform::SharedChannel<Bytes>& outbound() { return outbound_; }

  void send_envelope(EnvelopeKind kind, const TunnelId& id, std::uint32_t epoch, const Bytes& payload) {
    push_raw(edge_terminal::frame::encode_envelope(kind, id, epoch, ByteView(payload)));
  }
  // Queues an envelope for the manager, waiting while the inbound channel is full.
  void push_raw(Bytes bytes) {
    auto sent = rt_->run(inbound_->send(std::move(bytes)));
    ASSERT_TRUE(sent) << "inbound channel closed";
  }

  // Runs a handshake on `id`; gives false when the agent did not answer.
  bool handshake(const TunnelId& id, std::uint32_t epoch = 1) {
    auto init = edge_terminal::noise::InitiatorHandshake::create(ByteView(keys_.public_key));
    auto first = init->write_message(ByteView());
    send_envelope(EnvelopeKind::Handshake, id, epoch, *first);
    // Shell output sealed under an earlier handshake may still come first.
    std::optional<Bytes> answer;
    for (;;) {
      answer = next_envelope(id);
      if (!answer) return false;
      auto peek = edge_terminal::frame::decode_envelope(ByteView(*answer));
      if (peek->kind != EnvelopeKind::Transport || !tunnels_.contains(id)) break;
      auto plain = tunnels_.at(id).noise.open(peek->payload);
      if (!plain) return false;
      auto f = *AppFrame::decode(ByteView(*plain));
      if (f.type == AppFrameType::Data) {
        output_[{id, to_text(f.session_id)}] += to_text(f.payload);
      } else {
        controls_.push_back(f);
      }
    }
    auto env = edge_terminal::frame::decode_envelope(ByteView(*answer));
    EXPECT_EQ(env->kind, EnvelopeKind::Handshake);
    EXPECT_EQ(env->epoch, epoch);
    if (!init->read_message(env->payload)) return false;
    tunnels_.insert_or_assign(id, ClientTunnel{*std::move(*init).into_transport(), epoch});
    return true;
  }

  void send(const TunnelId& id, AppFrame f) {
    auto& t = tunnels_.at(id);
    auto sealed = t.noise.seal(ByteView(*f.encode()));
    send_envelope(EnvelopeKind::Transport, id, t.epoch, *sealed);
  }
  void send(const TunnelId& id, AppFrameType type, const std::string& sid, Bytes payload = {}) {
    send(id, AppFrame{type, false, to_bytes(sid), std::move(payload)});
  }

  // A Teardown whose payload is a transport message sealed with the tunnel's keys (the agent
  // reads neither; any Teardown ends the tunnel).
  void teardown(const TunnelId& id) {
    auto& t = tunnels_.at(id);
    send_envelope(EnvelopeKind::Teardown, id, t.epoch, *t.noise.seal(ByteView()));
  }

  // Shell output of a session collected so far and not yet matched by wait_output; taken.
  std::string take_output(const TunnelId& id, const std::string& sid) {
    return std::exchange(output_[{id, sid}], std::string());
  }

  // The next application frame the agent sent on `id` (checks the envelope's epoch).
  std::optional<AppFrame> receive(const TunnelId& id, std::optional<std::uint32_t> epoch = std::nullopt) {
    auto bytes = next_envelope(id);
    if (!bytes) return std::nullopt;
    auto env = edge_terminal::frame::decode_envelope(ByteView(*bytes));
    EXPECT_EQ(env->kind, EnvelopeKind::Transport);
    auto& t = tunnels_.at(id);
    EXPECT_EQ(env->epoch, epoch.value_or(t.epoch));
    auto plain = t.noise.open(env->payload);
    if (!plain) return std::nullopt;
    return *AppFrame::decode(ByteView(*plain));
  }

  // Skips Data frames (shell output) until a frame of another type arrives.
  std::optional<AppFrame> receive_control(const TunnelId& id) {
    for (;;) {
      auto f = receive(id);
      if (!f || f->type != AppFrameType::Data) return f;
      output_[{id, to_text(f->session_id)}] += to_text(f->payload);
    }
  }

  // Opens a session and gives the OpenAck status.
  int open(const TunnelId& id, const std::string& sid, const std::string& token, std::uint16_t cols = 80,
           std::uint16_t rows = 24) {
    send(id, AppFrameType::Open, sid, open_payload(cols, rows, token));
    auto ack = receive_control(id);
    if (!ack || ack->type != AppFrameType::OpenAck || ack->payload.size() != 1) return -1;
    EXPECT_EQ(to_text(ack->session_id), sid);
    return ack->payload[0];
  }

  // Round trip that proves everything sent before it has been handled: a Ping echo.
  void sync(const TunnelId& id) {
    send(id, AppFrameType::Ping, "sync", to_bytes("sync"));
    auto f = receive_control(id);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, AppFrameType::Ping);
    EXPECT_EQ(to_text(f->payload), "sync");
  }

  // Session output until `re` matches; the match's first group (or the whole match).
  std::string wait_output(const TunnelId& id, const std::string& sid, const std::string& re) {
    const std::regex pattern(re);
    for (;;) {
      std::smatch m;
      std::string& out = output_[{id, sid}];
      if (std::regex_search(out, m, pattern)) {
        std::string found = m.size() > 1 ? m[1].str() : m[0].str();
        out = m.suffix();
        return found;
      }
      auto f = receive(id);
      if (!f) return "<no output>";
      if (f->type == AppFrameType::Data) {
        output_[{id, to_text(f->session_id)}] += to_text(f->payload);
      } else {
        controls_.push_back(*f);
      }
    }
  }

  // Raw envelopes the agent sent, in order, for `id`; nothing after WAIT_LIMIT.
  std::optional<Bytes> next_envelope(const TunnelId& id, std::chrono::nanoseconds limit = WAIT_LIMIT) {
    auto& q = pending_[id];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (q.empty()) {
      auto e = sent_.next(deadline - std::chrono::steady_clock::now());
      if (!e) return std::nullopt;
      auto env = edge_terminal::frame::decode_envelope(ByteView(*e));
      if (!env) return std::nullopt;
      pending_[env->tunnel_id].push_back(std::move(*e));
    }
    Bytes b = std::move(q.front());
    q.pop_front();
    return b;
  }

  // run_tunnel's result once it has returned.
  edge_terminal::Expected<edge_terminal::Unit, edge_terminal::TunnelError> result() {
    if (result_.wait_for(WAIT_LIMIT) != std::future_status::ready) throw std::runtime_error("run_tunnel still runs");
    return *result_.get();
  }

  std::vector<AppFrame> controls_;  // non-Data frames seen while waiting for output

 private:
  struct ClientTunnel {
    edge_terminal::noise::NoiseSession noise;
    std::uint32_t epoch;
  };

  static boost::asio::awaitable<Outcome> run(edge_terminal::TerminalConfig config, Bytes key,
                                             std::shared_ptr<edge_terminal::CapVerifier> verifier,
                                             platform::SharedChannel<Bytes> in, platform::SharedChannel<Bytes> out) {
    co_return co_await edge_terminal::manager::run_tunnel(std::move(config), std::move(key), std::move(verifier),
                                                          std::move(in), std::move(out));
  }
  static boost::asio::awaitable<void> drain(platform::SharedChannel<Bytes> out, Collector<Bytes>& sink) {
    while (auto e = co_await out->receive()) sink.push(std::move(*e));
    sink.finish();
  }

  std::unique_ptr<Runtime> rt_;
  edge_terminal::noise::AgentKeypair keys_;
  platform::SharedChannel<Bytes> inbound_;
  platform::SharedChannel<Bytes> outbound_;
  std::future<Outcome> result_;
  Collector<Bytes> sent_;
  std::map<TunnelId, std::deque<Bytes>> pending_;
  std::map<TunnelId, ClientTunnel> tunnels_;
  std::map<std::pair<TunnelId, std::string>, std::string> output_;
};

}  // namespace velmora::testing
