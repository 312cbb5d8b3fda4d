// The Noise responder as the session manager drives it: the initiator's first handshake
// message, then transport messages in both directions.
//
// The first input byte picks the form. Raw: the bytes go straight to the responder, then the
// following pieces to the transport session when a handshake completed. Guided: a genuine
// initiator writes the first message carrying a payload from the input, and a chosen byte may
// be flipped on the way; then pieces go through the two sessions, some of them tampered with.
// An untouched message must open to what was sealed, a tampered one must fail, and a failure
// must not disturb the next genuine message.
#include <cstddef>
#include <cstdint>

#include "fuzz/support.hpp"
#include "terminal/noise.hpp"

using namespace edge_terminal;

namespace {

Bytes fixed_key(std::uint8_t seed) {
  Bytes key(noise::DH_LEN);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return key;
}

const Bytes& responder_private() {
  static const Bytes key = fixed_key(1);
  return key;
}

ByteView view(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

void raw(tavrilo_fuzz::Input& in) {
  auto responder = noise::ResponderHandshake::create(responder_private());
  FUZZ_CHECK(responder.ok());
  responder->set_ephemeral_for_tests(fixed_key(3));
  if (!responder->read_initiator_msg(view(in.piece()))) return;
  auto answer = responder->write_response_msg();
  FUZZ_CHECK(answer.ok());
  auto session = std::move(*responder).into_transport();
  FUZZ_CHECK(session.ok());
  while (!in.empty()) (void)session->open(view(in.piece()));
}

// Flips one byte of `message` when the input asks for it; true when it did.
bool maybe_tamper(tavrilo_fuzz::Input& in, Bytes& message) {
  const std::uint16_t where = in.u16();
  const std::uint8_t mask = in.byte();
  if (mask == 0 || message.empty() || (where & 0x8000) == 0) return false;
  message[(where & 0x7FFF) % message.size()] ^= mask;
  return true;
}

void guided(tavrilo_fuzz::Input& in) {
  auto pub = noise::public_key_of(responder_private());
  FUZZ_CHECK(pub.ok());
  auto initiator = noise::InitiatorHandshake::create(*pub);
  FUZZ_CHECK(initiator.ok());
  initiator->set_ephemeral_for_tests(fixed_key(2));
  auto responder = noise::ResponderHandshake::create(responder_private());
  FUZZ_CHECK(responder.ok());
  responder->set_ephemeral_for_tests(fixed_key(3));

  const std::string_view payload = in.piece();
  auto first = initiator->write_message(view(payload));
  if (!first) {
    FUZZ_CHECK(payload.size() > noise::MAX_PLAINTEXT_LEN - noise::DH_LEN);
    return;
  }
  const bool tampered = maybe_tamper(in, *first);
  const bool read = responder->read_initiator_msg(*first).ok();
  // A flipped bit in the ephemeral key or the tag is caught by the AEAD tag.
  FUZZ_CHECK(read != tampered);
  if (!read) return;
  auto answer = responder->write_response_msg();
  FUZZ_CHECK(answer.ok());
  FUZZ_CHECK(initiator->read_message(*answer).ok());
  auto client = std::move(*initiator).into_transport();
  auto agent = std::move(*responder).into_transport();
  FUZZ_CHECK(client.ok() && agent.ok());
  FUZZ_CHECK(client->handshake_hash() == agent->handshake_hash());

  while (!in.empty()) {
    const bool to_agent = in.flag();
    const std::string_view plain = in.piece();
    noise::NoiseSession& sender = to_agent ? *client : *agent;
    noise::NoiseSession& receiver = to_agent ? *agent : *client;
    auto sealed = sender.seal(view(plain));
    if (!sealed) {
      FUZZ_CHECK(plain.size() > noise::MAX_PLAINTEXT_LEN);
      continue;
    }
    Bytes genuine = *sealed;
    if (maybe_tamper(in, *sealed)) {
      FUZZ_CHECK(!receiver.open(*sealed).ok());
    }
    auto opened = receiver.open(genuine);
    FUZZ_CHECK(opened.ok());
    FUZZ_CHECK(*opened == Bytes(plain.begin(), plain.end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrilo_fuzz::Input in(data, size);
  if (in.byte() & 1) {
    guided(in);
  } else {
    raw(in);
  }
  return 0;
}
