// Terminal tunnel envelopes and the application frames inside them, joined by the
// reassembler the way the session manager handles an inbound transport message. The input is
// a sequence of length-prefixed messages. Whatever decodes must encode back to the same
// bytes, and a joined frame never exceeds the reassembly cap.
#include <cstddef>
#include <cstdint>

#include "fuzz/support.hpp"
#include "terminal/frame.hpp"

using namespace edge_terminal;

namespace {

// Small, so that the cap is reached often.
constexpr std::size_t CAP = 4096;

ByteView bytes_of(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrilo_fuzz::Input in(data, size);
  frame::Reassembler reassembler(CAP);
  while (!in.empty()) {
    const ByteView message = bytes_of(in.piece());

    auto envelope = frame::decode_envelope(message);
    if (envelope) {
      Bytes again = frame::encode_envelope(envelope->kind, envelope->tunnel_id, envelope->epoch, envelope->payload);
      FUZZ_CHECK(!again.empty());
      again[0] = envelope->version;  // any version is read, version 2 is written
      FUZZ_CHECK(again == Bytes(message.begin(), message.end()));
    } else {
      FUZZ_CHECK(message.size() < frame::ENVELOPE_HEADER_LEN || message[1] < 1 || message[1] > 3);
    }

    // The manager decodes the opened transport payload as an application frame.
    auto app = frame::AppFrame::decode(message);
    if (!app) continue;
    auto encoded = app->encode();
    FUZZ_CHECK(encoded.ok());
    Bytes expected(message.begin(), message.end());
    expected[1] &= frame::FLAG_MORE;  // other flag bits are ignored
    FUZZ_CHECK(*encoded == expected);

    const auto type = app->type;
    const Bytes session_id = app->session_id;
    auto joined = reassembler.push(std::move(*app));
    if (!joined) {
      FUZZ_CHECK(joined.error().kind() == frame::FrameError::Kind::ReassemblyCapExceeded);
      reassembler.reset();  // as the manager does
      continue;
    }
    if (*joined) {
      const frame::AppFrame& complete = **joined;
      FUZZ_CHECK(!complete.more);
      FUZZ_CHECK(complete.type == type);
      FUZZ_CHECK(complete.session_id == session_id);
      FUZZ_CHECK(complete.payload.size() <= CAP ||
                 message.size() - frame::APP_FRAME_HEADER_LEN - session_id.size() == complete.payload.size());
    }
  }
  return 0;
}
