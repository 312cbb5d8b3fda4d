// Tunnel envelopes: the 22-byte header, the kind byte, and what a hostile or truncated
// message decodes to.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "terminal/frame.hpp"

namespace edge_terminal::frame {
namespace {

// Fills the id with seed, seed + 1 and so on, wrapping past 255, so ids built from different seeds
// differ.
TunnelId tunnel(std::uint8_t seed) {
  TunnelId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

TEST(Envelope, EncodesHeaderThenPayload) {
  const Bytes payload = {0xaa, 0xbb, 0xcc};
  const Bytes wire = encode_envelope(EnvelopeKind::Transport, tunnel(0x10), 1, payload);
  // The header is version byte 2, the kind byte, the 16-byte tunnel id at offsets 2 to 17 and the
  // four-byte epoch at 18 to 21, then the payload: 22 + 3 = 25 bytes.
  ASSERT_EQ(wire.size(), 25u);
  EXPECT_EQ(wire[0], 0x02);
  EXPECT_EQ(wire[1], 0x02);
  const TunnelId expected_id = tunnel(0x10);
  EXPECT_EQ(Bytes(wire.begin() + 2, wire.begin() + 18), Bytes(expected_id.begin(), expected_id.end()));
  EXPECT_EQ(Bytes(wire.begin() + 18, wire.begin() + 22), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(Bytes(wire.begin() + 22, wire.end()), payload);

  // The epoch is big-endian over all four bytes; each kind has its own wire byte.
  const Bytes other = encode_envelope(EnvelopeKind::Teardown, tunnel(0), 0x01020304, Bytes{});
  // Teardown is 0x03, Transport 0x02 and Handshake 0x01, and epoch 0x01020304 is written as 1, 2,
  // 3, 4.
  EXPECT_EQ(other[1], 0x03);
  EXPECT_EQ(Bytes(other.begin() + 18, other.end()), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(encode_envelope(EnvelopeKind::Handshake, tunnel(0), 0, Bytes{})[1], 0x01);
}

TEST(Envelope, RoundTripsEveryKindAndKeepsThePayloadAsAView) {
  for (auto kind : {EnvelopeKind::Handshake, EnvelopeKind::Transport, EnvelopeKind::Teardown}) {
    const Bytes payload(100, 0x5a);
    // Epoch 0xfffffffe sets the top bit, so this checks that all four bytes are read back as an
    // unsigned value.
    const Bytes wire = encode_envelope(kind, tunnel(3), 0xfffffffe, payload);
    auto env = decode_envelope(wire);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->version, ENVELOPE_VERSION);
    EXPECT_EQ(env->kind, kind);
    EXPECT_EQ(env->tunnel_id, tunnel(3));
    EXPECT_EQ(env->epoch, 0xfffffffeu);
    // A view into the received bytes, not a copy.
    EXPECT_EQ(env->payload.data(), wire.data() + ENVELOPE_HEADER_LEN);
    EXPECT_EQ(env->payload.size(), payload.size());
  }
}

// Every other byte is the filler 0x77; version and kind are set only when the buffer reaches those
// offsets.
Bytes header(std::uint8_t version, std::uint8_t kind, std::size_t total) {
  Bytes b(total, 0x77);
  if (total > 0) b[0] = version;
  if (total > 1) b[1] = kind;
  return b;
}

struct DecodeCase {
  std::string name;
  Bytes input;
  std::optional<std::string> error;  // nothing: decodes
};

TEST(Envelope, DecodeTable) {
  std::vector<DecodeCase> cases;
  // Every length short of the header, even with a valid kind byte.
  for (std::size_t n = 0; n < ENVELOPE_HEADER_LEN; ++n) {
    cases.push_back(
        {"length " + std::to_string(n), header(2, 2, n), "buffer too short: need 22 bytes, got " + std::to_string(n)});
  }
  cases.push_back({"header only, empty payload", header(2, 1, 22), std::nullopt});
  cases.push_back({"kind 0", header(2, 0, 22), "unknown envelope kind 0"});
  cases.push_back({"kind 4", header(2, 4, 40), "unknown envelope kind 4"});
  cases.push_back({"kind 255", header(2, 255, 22), "unknown envelope kind 255"});
  // The length check comes before the kind check, so kind 9 in a 5-byte buffer reports the length.
  cases.push_back({"short beats a bad kind", header(2, 9, 5), "buffer too short: need 22 bytes, got 5"});
  // Decoding does not check the version byte; it keeps whatever was read.
  cases.push_back({"version 7 is accepted", header(7, 3, 22), std::nullopt});
  cases.push_back({"version 0 is accepted", header(0, 2, 30), std::nullopt});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = decode_envelope(c.input);
    if (c.error) {
      ASSERT_FALSE(env);
      EXPECT_EQ(env.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(env) << env.error().to_string();
      EXPECT_EQ(env->version, c.input[0]);
      // The enum value is the kind byte minus one.
      EXPECT_EQ(static_cast<int>(env->kind), c.input[1] - 1);
      EXPECT_EQ(env->payload.size(), c.input.size() - ENVELOPE_HEADER_LEN);
    }
  }
}

}  // namespace
}  // namespace edge_terminal::frame
