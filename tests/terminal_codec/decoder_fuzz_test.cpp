// Random inputs for every decoder: none may crash or read out of bounds (the sanitizer build
// checks that), and whatever decodes must encode back to the same bytes, so a decoder cannot
// silently drop or invent data.
#include <gtest/gtest.h>

#include <random>

#include "terminal/frame.hpp"
#include "terminal/framing.hpp"

namespace edge_terminal {
namespace {

constexpr int ROUNDS = 20'000;

// Short inputs with a bias towards the bytes that matter to each header: small type and
// kind values and small lengths, so the valid and the borderline cases come up often.
Bytes random_input(std::mt19937& rng) {
  std::uniform_int_distribution<int> len_dist(0, 48);
  std::uniform_int_distribution<int> byte_dist(0, 255);
  std::uniform_int_distribution<int> small_dist(0, 8);
  Bytes b(static_cast<std::size_t>(len_dist(rng)));
  for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 3 == 0 ? small_dist(rng) : byte_dist(rng));
  return b;
}

TEST(DecoderFuzz, EnvelopesDecodeLosslessly) {
  std::mt19937 rng(1);
  int decoded = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    const Bytes in = random_input(rng);
    auto env = frame::decode_envelope(in);
    if (!env) continue;
    ++decoded;
    Bytes out = frame::encode_envelope(env->kind, env->tunnel_id, env->epoch, env->payload);
    out[0] = env->version;  // encoding always writes version 2
    ASSERT_EQ(out, in);
  }
  EXPECT_GT(decoded, 0);
}

TEST(DecoderFuzz, AppFramesDecodeLosslessly) {
  std::mt19937 rng(2);
  int decoded = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    Bytes in = random_input(rng);
    auto f = frame::AppFrame::decode(in);
    if (!f) continue;
    ++decoded;
    auto out = f->encode();
    ASSERT_TRUE(out);
    in[1] &= frame::FLAG_MORE;  // other flag bits are ignored on reading and written as 0
    ASSERT_EQ(*out, in);
  }
  EXPECT_GT(decoded, 0);
}

TEST(DecoderFuzz, StreamFrameBodiesDecodeLosslessly) {
  std::mt19937 rng(3);
  int decoded = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    const Bytes body = random_input(rng);
    auto f = framing::decode_body(body);
    if (!f) continue;
    ++decoded;
    auto out = framing::encode_frame(*f);
    ASSERT_TRUE(out);
    ASSERT_EQ(Bytes(out->begin() + framing::LENGTH_PREFIX_LEN, out->end()), body);
  }
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace edge_terminal
