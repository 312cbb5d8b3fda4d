// Shell output throughput of the remote terminal: a shell writes a stream of bytes to its
// pseudo-terminal; the pty server frames it, the manager coalesces and seals it, and the
// benchmark drains the sealed envelopes from the outbound channel (bytes/s of shell output).
#include <benchmark/benchmark.h>

#include <string>

#include "platform/channel.hpp"
#include "terminal/frame.hpp"
#include "terminal/manager.hpp"
#include "terminal/noise.hpp"
#include "tests/terminal/harness.hpp"

namespace {

using edge_terminal::Bytes;
using edge_terminal::ByteView;
using namespace edge_terminal;

// Admits every session: token checks are not what is measured here.
class AdmitAll final : public CapVerifier {
 public:
  bool verify(const Bytes&, const Bytes&) override { return true; }
};

using Outcome = std::optional<Expected<Unit, TunnelError>>;

boost::asio::awaitable<Outcome> run(TerminalConfig config, Bytes key, EnvelopeChannel in, EnvelopeChannel out) {
  co_return co_await manager::run_tunnel(std::move(config), std::move(key), std::make_shared<AdmitAll>(), std::move(in),
                                         std::move(out));
}

boost::asio::awaitable<std::optional<Bytes>> next(EnvelopeChannel out) { co_return co_await out->receive(); }

void BM_ShellOutputThroughput(benchmark::State& state) {
  const auto total = static_cast<std::size_t>(state.range(0));
  velmora::testing::Runtime rt(4);
  auto keys = *noise::generate_keypair();
  auto in = velmora::platform::make_channel<Bytes>(64);
  auto out = velmora::platform::make_channel<Bytes>(64);
  TerminalConfig config = TerminalConfig::default_config();
  config.shell = {"/bin/sh"};
  config.home = "/tmp";
  auto done = rt.spawn(run(config, keys.private_key, in, out));

  frame::TunnelId id{};
  id.fill(7);
  auto init = noise::InitiatorHandshake::create(ByteView(keys.public_key));
  in->try_send(frame::encode_envelope(frame::EnvelopeKind::Handshake, id, 1, ByteView(*init->write_message({}))));
  auto answer = rt.run(next(out));
  auto env = frame::decode_envelope(ByteView(*answer));
  (void)init->read_message(env->payload);
  auto session = *std::move(*init).into_transport();

  const Bytes sid{'b'};
  auto send = [&](frame::AppFrameType type, Bytes payload) {
    const auto f = manager::make_app_frame(type, sid, std::move(payload));
    in->try_send(frame::encode_envelope(frame::EnvelopeKind::Transport, id, 1, ByteView(*session.seal(*f.encode()))));
  };
  send(frame::AppFrameType::Open, Bytes{0, 80, 0, 24, 0, 0});
  (void)rt.run(next(out));  // the OpenAck

  // Bytes of shell output carried by one Data envelope: envelope header, tag, frame header.
  const std::size_t overhead = frame::ENVELOPE_HEADER_LEN + noise::TAG_LEN + 3 + sid.size();
  const std::string command = "head -c " + std::to_string(total) + " /dev/zero | tr '\\0' x\n";
  for (auto _ : state) {
    send(frame::AppFrameType::Data, Bytes(command.begin(), command.end()));
    std::size_t got = 0;
    while (got < total) {
      auto e = rt.run(next(out));
      if (!e) {
        state.SkipWithError("outbound channel closed");
        return;
      }
      got += e->size() > overhead ? e->size() - overhead : 0;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  in->close();
  (void)done.wait_for(std::chrono::seconds(10));
}

BENCHMARK(BM_ShellOutputThroughput)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
