// Noise transport throughput against bare OpenSSL ChaCha20-Poly1305 on the same buffer
// sizes. The bare version is the floor: one reused EVP_CIPHER_CTX, key loaded once, a new
// nonce per message, no allocation. Both seal into preallocated buffers.
//
// Sizes: 64 B, 1 KiB, 16 KiB and the largest Noise plaintext (65,519 bytes, the nearest a
// Noise message comes to 64 KiB).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "terminal/noise.hpp"

namespace {

using edge_terminal::Bytes;
using namespace edge_terminal::noise;

// The two ends of one completed handshake, so messages sealed by one side open on the other when
// opened in the order they were sealed.
struct Pair {
  NoiseSession client;
  NoiseSession agent;
};

// Runs both handshake messages in memory with a freshly generated key pair: the initiator gets the
// public key and the responder the private key. The read results are not checked, but if either
// side fails to become a transport session the process aborts.
Pair make_pair() {
  auto keys = generate_keypair();
  auto init = InitiatorHandshake::create(keys->public_key);
  auto resp = ResponderHandshake::create(keys->private_key);
  auto m1 = init->write_message({});
  (void)resp->read_initiator_msg(*m1);
  auto m2 = resp->write_response_msg();
  (void)init->read_message(*m2);
  auto c = std::move(*init).into_transport();
  auto a = std::move(*resp).into_transport();
  if (!c || !a) std::abort();
  return Pair{std::move(*c), std::move(*a)};
}

// Bare ChaCha20-Poly1305 with the same nonce layout as Noise.
class RawAead {
 public:
  // The cipher and a key filled with one repeated byte are loaded once here with a zero nonce.
  // set_nonce later reinitialises with a null cipher and key, so each message changes only the
  // nonce. Any setup failure aborts.
  explicit RawAead(bool encrypt) : encrypt_(encrypt), ctx_(EVP_CIPHER_CTX_new()) {
    cipher_ = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    std::array<std::uint8_t, 32> key{};
    key.fill(0x11);
    std::array<std::uint8_t, 12> nonce{};
    const int rc = encrypt_ ? EVP_EncryptInit_ex2(ctx_, cipher_, key.data(), nonce.data(), nullptr)
                            : EVP_DecryptInit_ex2(ctx_, cipher_, key.data(), nonce.data(), nullptr);
    if (rc != 1) std::abort();
  }
  ~RawAead() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }

  // Writes the ciphertext to out and the 16-byte tag right after it at out + len, so out must hold
  // len + 16 bytes. The counter advances only after all three calls succeed.
  std::size_t seal(const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    set_nonce();
    int n = 0;
    if (EVP_EncryptUpdate(ctx_, out, &n, in, static_cast<int>(len)) != 1 ||
        EVP_EncryptFinal_ex(ctx_, out + len, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + len) != 1) {
      std::abort();
    }
    ++counter_;
    return len + 16;
  }

  // The last 16 bytes of in are taken as the tag and set before DecryptFinal_ex, which is the step
  // that checks it. The counter moves only on success, so this stays in step with a sealer only
  // when every message is opened once, in order.
  bool open(const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    set_nonce();
    int n = 0;
    const std::size_t body = len - 16;
    const bool ok = EVP_DecryptUpdate(ctx_, out, &n, in, static_cast<int>(body)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(in + body)) == 1 &&
                    EVP_DecryptFinal_ex(ctx_, out + body, &n) == 1;
    if (ok) ++counter_;
    return ok;
  }

 private:
  // Nonce layout: four zero bytes, then the counter in little-endian order. For example, counter 1
  // gives bytes 4..11 of 01 00 00 00 00 00 00 00.
  void set_nonce() {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
    const int rc = encrypt_ ? EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr)
                            : EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr);
    if (rc != 1) std::abort();
  }
  bool encrypt_;
  EVP_CIPHER_CTX* ctx_;
  EVP_CIPHER* cipher_ = nullptr;
  std::uint64_t counter_ = 0;
};

// The agent side seals the same buffer every iteration, each with its next nonce. The output
// buffer is sized once outside the loop. Bytes processed count plaintext only, not the tag.
void BM_NoiseSeal(benchmark::State& state) {
  Pair p = make_pair();
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  Bytes in(len, 0x61);
  Bytes out(len + TAG_LEN);
  for (auto _ : state) {
    auto n = p.agent.seal_into(in, out);
    if (!n) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

// The floor for BM_NoiseSeal: the same sizes and buffers, sealed with the bare cipher.
void BM_RawSeal(benchmark::State& state) {
  RawAead enc(true);
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  Bytes in(len, 0x61);
  Bytes out(len + 16);
  for (auto _ : state) {
    enc.seal(in.data(), len, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

// Opening needs a fresh message per nonce, so each iteration seals on one side and opens on
// the other; the bare version does the same two operations.
void BM_NoiseSealOpen(benchmark::State& state) {
  Pair p = make_pair();
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  Bytes in(len, 0x61);
  Bytes ct(len + TAG_LEN);
  Bytes back(len);
  for (auto _ : state) {
    auto n = p.client.seal_into(in, ct);
    // The agent opens the client's message straight away, so each session's nonce counter stays
    // level with the other's.
    auto m = p.agent.open_into(ct, back);
    if (!n || !m) std::abort();
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

void BM_RawSealOpen(benchmark::State& state) {
  RawAead enc(true);
  RawAead dec(false);
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  Bytes in(len, 0x61);
  Bytes ct(len + 16);
  Bytes back(len);
  for (auto _ : state) {
    enc.seal(in.data(), len, ct.data());
    // Both contexts start at counter zero and each sealed message is opened at once, so the
    // decryptor's nonce always matches the one used to seal.
    if (!dec.open(ct.data(), ct.size(), back.data())) std::abort();
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

// The allocating forms the session manager calls.
void BM_NoiseSealOpenAllocating(benchmark::State& state) {
  Pair p = make_pair();
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  Bytes in(len, 0x61);
  // Unlike BM_NoiseSealOpen, seal and open return fresh buffers each iteration, so the gap between
  // the two shows the allocation cost.
  for (auto _ : state) {
    auto ct = p.client.seal(in);
    auto pt = p.agent.open(*ct);
    if (!pt) std::abort();
    benchmark::DoNotOptimize(pt->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

// Only key generation is outside the loop. Each iteration builds both sides, exchanges both
// messages and turns only the responder into a transport session.
void BM_Handshake(benchmark::State& state) {
  auto keys = generate_keypair();
  for (auto _ : state) {
    auto init = InitiatorHandshake::create(keys->public_key);
    auto resp = ResponderHandshake::create(keys->private_key);
    auto m1 = init->write_message({});
    (void)resp->read_initiator_msg(*m1);
    auto m2 = resp->write_response_msg();
    (void)init->read_message(*m2);
    auto a = std::move(*resp).into_transport();
    benchmark::DoNotOptimize(a.ok());
  }
}

// Gives each throughput benchmark the four message sizes. 65519 is the largest Noise plaintext.
#define SIZES Arg(64)->Arg(1024)->Arg(16384)->Arg(65519)
BENCHMARK(BM_RawSeal)->SIZES;
BENCHMARK(BM_NoiseSeal)->SIZES;
BENCHMARK(BM_RawSealOpen)->SIZES;
BENCHMARK(BM_NoiseSealOpen)->SIZES;
BENCHMARK(BM_NoiseSealOpenAllocating)->SIZES;
BENCHMARK(BM_Handshake);

}  // namespace
