/*
 * Implements the NK handshake and the transport session that follows it on OpenSSL primitives.
 * hash, hmac and hkdf2 form the BLAKE2s key schedule, and dh, generate and derive_public wrap raw
 * X25519 keys. HandshakeCore holds the chaining key ck, the running hash h and one CipherState.
 * Each handshake message mixes an ephemeral key into h, mixes one DH result into ck, encrypts or
 * decrypts the payload with h as associated data, and then mixes the ciphertext into h.
 * InitiatorHandshake and ResponderHandshake only forward to a HandshakeCore; after both messages,
 * split derives one key per direction and hands two CipherStates to a NoiseSession. Private,
 * chaining and cipher keys held by the cores are cleared with OPENSSL_cleanse on destruction.
 */
#include "terminal/noise.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

namespace edge_terminal::noise {

// InvalidParams ignores detail_; Library errors prefix it, so library("nonce exhausted") prints
// "noise: nonce exhausted".
std::string NoiseError::to_string() const {
  if (kind_ == Kind::InvalidParams) return "invalid noise params";
  return "noise: " + detail_;
}

// Exact byte comparison against the one supported name; any other string, including a differently
// cased one, gives InvalidParams.
Expected<Unit, NoiseError> parse_protocol_name(std::string_view name) {
  if (name != PROTOCOL_NAME) return NoiseError::invalid_params();
  return Unit{};
}

namespace {

using Key = std::array<std::uint8_t, 32>;
constexpr std::size_t BLOCK_LEN = 64;  // BLAKE2s block length, used by HMAC
// ChaCha20-Poly1305 nonce: four zero bytes followed by the eight-byte counter, filled in by
// CipherState::start.
constexpr std::size_t NONCE_LEN = 12;

// Wipes a key when it goes out of scope.
struct Wipe {
  void* p;
  std::size_t n;
  // Runs on every exit path, including early error returns, so callers may return anywhere without
  // leaving the buffer's contents behind.
  ~Wipe() { OPENSSL_cleanse(p, n); }
};

NoiseError crypto_failure(const char* what) { return NoiseError::library(what); }

// Fetched once: implicit fetches on every use would cost a provider lookup per message.
const EVP_MD* blake2s() {
  // Function-local static: initialised once and never freed. A failed fetch stays nullptr for the
  // life of the process, so every caller checks for nullptr.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

const EVP_CIPHER* chacha_poly() {
  // Cached the same way as blake2s(); start() checks the result for nullptr.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// These deleters let unique_ptr release OpenSSL objects on every return path, so the early returns
// in hash, dh and the cipher code still free their contexts.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// HASH(parts[0] || parts[1] || ...), BLAKE2s-256.
bool hash(std::initializer_list<ByteView> parts, std::uint8_t* out) {
  const EVP_MD* md = blake2s();
  if (md == nullptr) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) return false;
  for (ByteView p : parts) {
    // Empty parts are skipped rather than passed to EVP_DigestUpdate, for example an empty
    // prologue whose data pointer may be null.
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return false;
  }
  unsigned int len = 0;
  // The length check confirms exactly HASH_LEN bytes were written; callers pass 32-byte buffers
  // such as h.data().
  return EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 && len == HASH_LEN;
}

// HMAC-HASH(key, data) as RFC 2104 defines it, over BLAKE2s with its 64-byte block. Keys here
// are always 32 bytes, so they never need hashing down.
bool hmac(const Key& key, std::initializer_list<ByteView> data, std::uint8_t* out) {
  // Zero-initialised blocks pad the 32-byte key with 32 zero bytes, so bytes 32..63 of ipad become
  // 0x36 and those of opad become 0x5c after the XOR.
  std::array<std::uint8_t, BLOCK_LEN> ipad{};
  std::array<std::uint8_t, BLOCK_LEN> opad{};
  Wipe w1{ipad.data(), ipad.size()};
  Wipe w2{opad.data(), opad.size()};
  std::copy(key.begin(), key.end(), ipad.begin());
  std::copy(key.begin(), key.end(), opad.begin());
  for (auto& b : ipad) b ^= 0x36;
  for (auto& b : opad) b ^= 0x5c;

  const EVP_MD* md = blake2s();
  if (md == nullptr) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) return false;
  // The inner hash HASH(ipad || data...) is computed inline because the data arrives as a list of
  // its own.
  if (EVP_DigestUpdate(ctx.get(), ipad.data(), ipad.size()) != 1) return false;
  for (ByteView p : data) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return false;
  }
  std::array<std::uint8_t, HASH_LEN> inner{};
  Wipe w3{inner.data(), inner.size()};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), inner.data(), &len) != 1) return false;
  // Outer hash HASH(opad || inner); its 32-byte result is the HMAC.
  return hash({ByteView(opad), ByteView(inner)}, out);
}

// HKDF(chaining_key, input_key_material, 2) as the Noise framework defines it.
bool hkdf2(const Key& chaining_key, ByteView ikm, Key& out1, Key& out2) {
  // temp = HMAC(ck, ikm); then out1 = HMAC(temp, 0x01) and out2 = HMAC(temp, out1 || 0x02).
  Key temp{};
  Wipe w{temp.data(), temp.size()};
  if (!hmac(chaining_key, {ikm}, temp.data())) return false;
  const std::uint8_t one = 0x01;
  const std::uint8_t two = 0x02;
  if (!hmac(temp, {ByteView(&one, 1)}, out1.data())) return false;
  // out1 must be complete before this call because it feeds out2. out1 may share storage with
  // chaining_key (mix_key passes ck for both); this works because chaining_key is read only by the
  // first hmac call.
  return hmac(temp, {ByteView(out1), ByteView(&two, 1)}, out2.data());
}

// Wraps 32 raw private bytes as an X25519 key object; a null result means failure to every caller.
Pkey private_pkey(const std::uint8_t* priv) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, DH_LEN));
}

bool derive_public(const Key& priv, Key& pub) {
  Pkey pk = private_pkey(priv.data());
  std::size_t len = pub.size();
  // len starts as the buffer size and OpenSSL writes back the real length, which must equal
  // DH_LEN.
  return pk && EVP_PKEY_get_raw_public_key(pk.get(), pub.data(), &len) == 1 && len == DH_LEN;
}

// DH(priv, pub). OpenSSL refuses a peer key that gives an all-zero shared secret (a
// low-order point), which the handshake then reports as a failure.
bool dh(const Key& priv, const Key& pub, Key& out) {
  Pkey mine = private_pkey(priv.data());
  // The peer's raw public bytes need their own key object for EVP_PKEY_derive_set_peer.
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!mine || !peer) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return false;
  }
  std::size_t len = out.size();
  return EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == DH_LEN;
}

bool generate(Key& priv, Key& pub) {
  // Draws a fresh key from OpenSSL's default random source; both raw halves are then exported into
  // the caller's arrays.
  Pkey pk(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!pk) return false;
  std::size_t plen = priv.size();
  std::size_t qlen = pub.size();
  return EVP_PKEY_get_raw_private_key(pk.get(), priv.data(), &plen) == 1 && plen == DH_LEN &&
         EVP_PKEY_get_raw_public_key(pk.get(), pub.data(), &qlen) == 1 && qlen == DH_LEN;
}

Expected<Key, NoiseError> to_key(ByteView bytes, const char* what) {
  // Any length other than 32 becomes a Library error carrying `what`, so a 31- or 33-byte key is
  // rejected before it reaches OpenSSL.
  if (bytes.size() != DH_LEN) return NoiseError::library(what);
  Key k{};
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

}  // namespace

Expected<AgentKeypair, NoiseError> generate_keypair() {
  if (auto p = parse_protocol_name(PROTOCOL_NAME); !p) return std::move(p).error();
  Key priv{};
  Key pub{};
  // Clears the stack copy of priv once its bytes have been copied into the returned AgentKeypair.
  Wipe w{priv.data(), priv.size()};
  if (!generate(priv, pub)) return crypto_failure("X25519 key generation failed");
  return AgentKeypair{Bytes(pub.begin(), pub.end()), Bytes(priv.begin(), priv.end())};
}

Expected<Bytes, NoiseError> public_key_of(ByteView private_key) {
  auto priv = to_key(private_key, "invalid private key length");
  if (!priv) return std::move(priv).error();
  // Clears the fixed-size copy of the private key on return, whether derivation succeeds or not.
  Wipe w{priv->data(), priv->size()};
  Key pub{};
  if (!derive_public(*priv, pub)) return crypto_failure("X25519 public key derivation failed");
  return Bytes(pub.begin(), pub.end());
}

namespace detail {

// One direction of ChaCha20-Poly1305 with the Noise nonce: 32 zero bits, then the 64-bit
// counter little-endian. The OpenSSL context keeps the key schedule between messages; only
// the nonce is set per message.
class CipherState {
 public:
  CipherState() = default;
  // Copying is deleted so the key, the nonce counter and the OpenSSL context each have a single
  // owner.
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  // Wipes the key; ctx_'s deleter frees the OpenSSL context.
  ~CipherState() { OPENSSL_cleanse(k_.data(), k_.size()); }

  bool has_key() const { return has_key_; }

  // Resetting mode_ to None makes start() reload the cipher with the new key. Without this, a
  // context already set up for the same direction would keep the old key schedule. n_ restarts at
  // 0 for every key.
  void initialize_key(const Key& k) {
    k_ = k;
    has_key_ = true;
    n_ = 0;
    mode_ = Mode::None;
  }

  // ENCRYPT(k, n++, ad, plaintext) into out (plaintext.size() + TAG_LEN bytes). Without a key
  // the plaintext is copied unchanged (the handshake before its first DH).
  Expected<std::size_t, NoiseError> encrypt_with_ad(ByteView ad, ByteView plaintext, std::uint8_t* out) {
    if (!has_key_) {
      // memmove permits out to overlap plaintext.
      if (!plaintext.empty()) std::memmove(out, plaintext.data(), plaintext.size());
      return plaintext.size();
    }
    // The counter value 2^64-1 is never used, so one key seals at most 2^64-1 messages.
    if (n_ == std::numeric_limits<std::uint64_t>::max()) return crypto_failure("nonce exhausted");
    if (!start(Mode::Encrypt)) return crypto_failure("cipher initialisation failed");
    EVP_CIPHER_CTX* c = ctx_.get();
    int len = 0;
    // Associated data goes in with a null output buffer before any plaintext; handshake messages
    // pass h here, transport messages pass nothing.
    if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
      return crypto_failure("encryption failed");
    }
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(c, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
      return crypto_failure("encryption failed");
    }
    // The tag lands right after the ciphertext: a 10-byte plaintext gives 26 bytes, with the tag
    // at out + 10.
    if (EVP_EncryptFinal_ex(c, out + plaintext.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, out + plaintext.size()) != 1) {
      return crypto_failure("encryption failed");
    }
    ++n_;
    return plaintext.size() + TAG_LEN;
  }

  // DECRYPT(k, n, ad, ciphertext) into out (ciphertext.size() - TAG_LEN bytes). The nonce
  // advances only when the message authenticates; on failure out is wiped.
  Expected<std::size_t, NoiseError> decrypt_with_ad(ByteView ad, ByteView ciphertext, std::uint8_t* out) {
    if (!has_key_) {
      if (!ciphertext.empty()) std::memmove(out, ciphertext.data(), ciphertext.size());
      return ciphertext.size();
    }
    // Checked before start() touches the context: a 15-byte input is rejected, and a 16-byte input
    // decrypts to an empty plaintext.
    if (ciphertext.size() < TAG_LEN) return crypto_failure("message too short");
    if (n_ == std::numeric_limits<std::uint64_t>::max()) return crypto_failure("nonce exhausted");
    if (!start(Mode::Decrypt)) return crypto_failure("cipher initialisation failed");
    EVP_CIPHER_CTX* c = ctx_.get();
    // For a 26-byte ciphertext, body is 10 and the tag is read from bytes 10..25.
    const std::size_t body = ciphertext.size() - TAG_LEN;
    int len = 0;
    bool ok = ad.empty() || EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
    ok = ok && (body == 0 || EVP_DecryptUpdate(c, out, &len, ciphertext.data(), static_cast<int>(body)) == 1);
    // The expected tag must be set before EVP_DecryptFinal_ex, which compares against it; the
    // const_cast only satisfies ctrl's non-const pointer parameter.
    ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, TAG_LEN,
                                   const_cast<std::uint8_t*>(ciphertext.data() + body)) == 1;
    ok = ok && EVP_DecryptFinal_ex(c, out + body, &len) == 1;
    if (!ok) {
      // Clears the plaintext bytes DecryptUpdate already wrote, so unauthenticated output is not
      // left in the caller's buffer.
      if (body != 0) OPENSSL_cleanse(out, body);
      return crypto_failure("decryption failed");
    }
    ++n_;
    return body;
  }

 private:
  // Records which direction the context is initialised for; None means the key must be loaded on
  // the next call.
  enum class Mode { None, Encrypt, Decrypt };

  bool start(Mode mode) {
    std::array<std::uint8_t, NONCE_LEN> nonce{};
    // Little-endian counter in bytes 4..11: for n_ = 258, the nonce is 00 00 00 00 02 01 00 00 00
    // 00 00 00.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n_ >> (8 * i));
    // The context is created lazily on the first message under any key.
    if (!ctx_) {
      ctx_.reset(EVP_CIPHER_CTX_new());
      if (!ctx_) return false;
    }
    // The key (and direction) is loaded once; later messages only change the nonce.
    if (mode_ != mode) {
      const EVP_CIPHER* cipher = chacha_poly();
      if (cipher == nullptr) return false;
      const int rc = mode == Mode::Encrypt ? EVP_EncryptInit_ex2(ctx_.get(), cipher, k_.data(), nonce.data(), nullptr)
                                           : EVP_DecryptInit_ex2(ctx_.get(), cipher, k_.data(), nonce.data(), nullptr);
      if (rc != 1) {
        // Falling back to None makes the next call retry a full initialisation with cipher and
        // key.
        mode_ = Mode::None;
        return false;
      }
      mode_ = mode;
      return true;
    }
    // Null cipher and key keep the loaded key schedule and replace only the nonce.
    return (mode == Mode::Encrypt ? EVP_EncryptInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), nullptr)
                                  : EVP_DecryptInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), nullptr)) == 1;
  }

  Key k_{};
  bool has_key_ = false;
  // Nonce of the next message; it increments only after a successful seal or an authenticated
  // open.
  std::uint64_t n_ = 0;
  Mode mode_ = Mode::None;
  CipherCtx ctx_;
};

// Owned by a NoiseSession through unique_ptr: two independent CipherStates, each with its own key
// and nonce, plus a copy of the finished handshake hash.
struct SessionCore {
  CipherState send;
  CipherState recv;
  Bytes handshake_hash;
};

// Symmetric state and handshake state of one side of an NK handshake.
struct HandshakeCore {
  bool initiator = false;
  // Chaining key, replaced by every mix_key; split derives both transport keys from it.
  Key ck{};
  // Running hash of the handshake so far, also used as associated data for each handshake payload.
  Key h{};
  // Passes data through unchanged until the first mix_key gives it a key.
  CipherState cipher;

  Key s_priv{};  // responder only
  Key s_pub{};   // the responder's static key, on both sides
  Key e_priv{};
  Key e_pub{};
  bool has_e = false;
  // Remote ephemeral public key, taken from the first 32 bytes of the message being read.
  Key re{};

  int step = 0;  // messages done: 0, 1, or 2 (finished)
  // Once set, write_message, read_message and split refuse to run; nothing clears it.
  bool failed = false;
  Bytes h_bytes;  // h once finished

  HandshakeCore() = default;
  HandshakeCore(const HandshakeCore&) = delete;
  HandshakeCore& operator=(const HandshakeCore&) = delete;
  // Clears ck and both private keys; cipher clears its own key in its destructor.
  ~HandshakeCore() {
    OPENSSL_cleanse(ck.data(), ck.size());
    OPENSSL_cleanse(s_priv.data(), s_priv.size());
    OPENSSL_cleanse(e_priv.data(), e_priv.size());
  }

  // h = HASH(h || data), written back over h. The digest consumes every input before
  // EVP_DigestFinal_ex writes the output, so the shared buffer is read before it is overwritten.
  bool mix_hash(ByteView data) { return hash({ByteView(h), data}, h.data()); }

  // ck is both input and first output, so it becomes the new chaining key while temp_k becomes the
  // cipher key, which also resets the nonce to zero.
  bool mix_key(const Key& ikm) {
    Key temp_k{};
    Wipe w{temp_k.data(), temp_k.size()};
    if (!hkdf2(ck, ByteView(ikm), ck, temp_k)) return false;
    cipher.initialize_key(temp_k);
    return true;
  }

  // InitializeSymmetric, MixHash(prologue), then the pre-message "<- s".
  bool initialize(ByteView prologue) {
    // The protocol name is longer than HASH_LEN, so h starts as its hash.
    const auto* name = reinterpret_cast<const std::uint8_t*>(PROTOCOL_NAME.data());
    if (!hash({ByteView(name, PROTOCOL_NAME.size())}, h.data())) return false;
    // ck starts equal to h.
    ck = h;
    // Both sides must mix the prologue and then the responder's static public key in this order.
    // An empty prologue still rehashes h, and any difference makes the first payload fail to
    // decrypt.
    return mix_hash(prologue) && mix_hash(ByteView(s_pub));
  }

  bool ensure_ephemeral() {
    if (has_e) return true;
    // A key set through set_ephemeral already made has_e true, so that key is used instead of a
    // random one.
    has_e = generate(e_priv, e_pub);
    return has_e;
  }

  bool mix_dh(const Key& priv, const Key& pub) {
    Key shared{};
    Wipe w{shared.data(), shared.size()};
    return dh(priv, pub, shared) && mix_key(shared);
  }

  // The tokens of message 1 ("e, es") or message 2 ("e, ee") on the writing side.
  bool write_tokens() {
    if (!ensure_ephemeral() || !mix_hash(ByteView(e_pub))) return false;
    // At step 0 only the initiator writes, so es pairs its ephemeral with the responder's static
    // key; at step 1 only the responder writes, and ee uses the initiator's ephemeral from re.
    if (step == 0) return mix_dh(e_priv, s_pub);  // es, initiator side
    return mix_dh(e_priv, re);                    // ee
  }

  bool read_tokens() {
    if (!mix_hash(ByteView(re))) return false;
    // At step 0 only the responder reads, so s_priv is set; at step 1 only the initiator reads and
    // uses its own e_priv.
    if (step == 0) return mix_dh(s_priv, re);  // es, responder side
    return mix_dh(e_priv, re);                 // ee
  }

  // The initiator writes message 1 (step 0) and the responder writes message 2 (step 1).
  bool my_turn_to_write() const { return initiator ? step == 0 : step == 1; }

  Expected<Bytes, NoiseError> write_message(ByteView payload) {
    if (failed) return NoiseError::library("handshake already failed");
    // Order errors do not set failed, so a misplaced call leaves the handshake usable.
    if (step >= 2 || !my_turn_to_write()) return NoiseError::library("handshake message out of order");
    // A 32-byte key, the payload and a 16-byte tag must fit in MAX_MESSAGE_LEN, so payloads up to
    // 65,487 bytes pass.
    if (DH_LEN + payload.size() + TAG_LEN > MAX_MESSAGE_LEN) return NoiseError::library("message too long");
    // Allocated at full size before the tokens run, then resized to the length the encryption
    // actually produced.
    Bytes out(DH_LEN + payload.size() + TAG_LEN);
    if (!write_tokens()) return fail("key agreement failed");
    std::copy(e_pub.begin(), e_pub.end(), out.begin());
    // h already includes e_pub and the DH result at this point, so the payload is bound to
    // everything before it.
    auto n = cipher.encrypt_with_ad(ByteView(h), payload, out.data() + DH_LEN);
    if (!n) return fail_with(std::move(n).error());
    out.resize(DH_LEN + *n);
    // h absorbs the ciphertext, not the plaintext, which is what the reader mixes too.
    if (!mix_hash(ByteView(out).subspan(DH_LEN))) return fail("hash failed");
    advance();
    return out;
  }

  Expected<Bytes, NoiseError> read_message(ByteView message) {
    if (failed) return NoiseError::library("handshake already failed");
    if (step >= 2 || my_turn_to_write()) return NoiseError::library("handshake message out of order");
    // Unlike the order checks, a bad length marks the handshake failed.
    if (message.size() > MAX_MESSAGE_LEN) return fail("message too long");
    // The minimum is 48 bytes: the 32-byte ephemeral key plus a 16-byte tag around an empty
    // payload.
    if (message.size() < DH_LEN + TAG_LEN) return fail("handshake message too short");
    std::copy(message.begin(), message.begin() + DH_LEN, re.begin());
    if (!read_tokens()) return fail("key agreement failed");
    const ByteView ct = message.subspan(DH_LEN);
    Bytes payload(ct.size());
    auto n = cipher.decrypt_with_ad(ByteView(h), ct, payload.data());
    if (!n) return fail_with(std::move(n).error());
    payload.resize(*n);
    if (!mix_hash(ct)) return fail("hash failed");
    advance();
    return payload;
  }

  Expected<NoiseSession, NoiseError> split() {
    if (failed) return NoiseError::library("handshake already failed");
    if (step < 2) return NoiseError::library("handshake not finished");
    Key k1{};
    Key k2{};
    Wipe w1{k1.data(), k1.size()};
    Wipe w2{k2.data(), k2.size()};
    // Both transport keys come from HKDF(ck, empty input).
    if (!hkdf2(ck, ByteView(), k1, k2)) return fail("key derivation failed");
    auto core = std::make_unique<SessionCore>();
    // k1 protects initiator-to-responder messages, k2 the other way.
    core->send.initialize_key(initiator ? k1 : k2);
    core->recv.initialize_key(initiator ? k2 : k1);
    core->handshake_hash = h_bytes;
    step = 3;  // a handshake gives one session only
    return NoiseSession(std::move(core));
  }

  void advance() {
    ++step;
    // h is copied once, when message 2 completes, so handshake_hash() returns an empty vector
    // before then.
    if (step == 2) h_bytes.assign(h.begin(), h.end());
  }

  // A failed step leaves the state half-updated; nothing may continue from it.
  NoiseError fail(const char* what) { return fail_with(NoiseError::library(what)); }
  NoiseError fail_with(NoiseError e) {
    failed = true;
    return e;
  }

  // Takes effect only before this side writes; a wrong length or a failed derivation marks the
  // handshake failed instead of returning an error, and the next call reports it.
  void set_ephemeral(ByteView priv) {
    auto k = to_key(priv, "invalid ephemeral key length");
    if (!k || !derive_public(*k, e_pub)) {
      failed = true;
      return;
    }
    e_priv = *k;
    OPENSSL_cleanse(k->data(), k->size());
    has_e = true;
  }
};

}  // namespace detail

// ---- NoiseSession ----

NoiseSession::NoiseSession(std::unique_ptr<detail::SessionCore> core) : core_(std::move(core)) {}
NoiseSession::NoiseSession(NoiseSession&&) noexcept = default;
NoiseSession& NoiseSession::operator=(NoiseSession&&) noexcept = default;
NoiseSession::~NoiseSession() = default;

// Length checks run before the cipher is touched, so a rejected call leaves the send nonce
// unchanged.
Expected<std::size_t, NoiseError> NoiseSession::seal_into(ByteView plaintext, std::span<std::uint8_t> out) {
  if (plaintext.size() > MAX_PLAINTEXT_LEN) return NoiseError::library("message too long");
  if (out.size() < plaintext.size() + TAG_LEN) return NoiseError::library("output buffer too small");
  return core_->send.encrypt_with_ad(ByteView(), plaintext, out.data());
}

Expected<std::size_t, NoiseError> NoiseSession::open_into(ByteView ciphertext, std::span<std::uint8_t> out) {
  // These rejections return before decryption, leaving the receive nonce where it was.
  if (ciphertext.size() > MAX_MESSAGE_LEN) return NoiseError::library("message too long");
  if (ciphertext.size() < TAG_LEN) return NoiseError::library("message too short");
  if (out.size() < ciphertext.size() - TAG_LEN) return NoiseError::library("output buffer too small");
  return core_->recv.decrypt_with_ad(ByteView(), ciphertext, out.data());
}

Expected<Bytes, NoiseError> NoiseSession::seal(ByteView plaintext) {
  // Repeats seal_into's limit so an oversized request fails before allocating.
  if (plaintext.size() > MAX_PLAINTEXT_LEN) return NoiseError::library("message too long");
  Bytes out(plaintext.size() + TAG_LEN);
  auto n = seal_into(plaintext, out);
  if (!n) return std::move(n).error();
  return out;
}

Expected<Bytes, NoiseError> NoiseSession::open(ByteView ciphertext) {
  // Needed here because the allocation below subtracts TAG_LEN, which would wrap for shorter
  // inputs.
  if (ciphertext.size() < TAG_LEN) return NoiseError::library("message too short");
  Bytes out(ciphertext.size() - TAG_LEN);
  auto n = open_into(ciphertext, out);
  if (!n) return std::move(n).error();
  out.resize(*n);
  return out;
}

// Copied from the handshake when split runs.
const Bytes& NoiseSession::handshake_hash() const { return core_->handshake_hash; }

// ---- ResponderHandshake ----

ResponderHandshake::ResponderHandshake(std::unique_ptr<detail::HandshakeCore> core) : core_(std::move(core)) {}
ResponderHandshake::ResponderHandshake(ResponderHandshake&&) noexcept = default;
ResponderHandshake& ResponderHandshake::operator=(ResponderHandshake&&) noexcept = default;
ResponderHandshake::~ResponderHandshake() = default;

// An empty prologue still changes h, since mix_hash turns h into HASH(h).
Expected<ResponderHandshake, NoiseError> ResponderHandshake::create(ByteView private_key) {
  return create(private_key, ByteView());
}

Expected<ResponderHandshake, NoiseError> ResponderHandshake::create(ByteView private_key, ByteView prologue) {
  if (auto p = parse_protocol_name(PROTOCOL_NAME); !p) return std::move(p).error();
  auto core = std::make_unique<detail::HandshakeCore>();
  core->initiator = false;
  auto s = to_key(private_key, "invalid private key length");
  if (!s) return std::move(s).error();
  core->s_priv = *s;
  // The temporary copy is cleared once the key sits in the core.
  OPENSSL_cleanse(s->data(), s->size());
  // The public key is derived here because the NK pre-message mixes the responder's static public
  // key into h.
  if (!derive_public(core->s_priv, core->s_pub)) return crypto_failure("X25519 public key derivation failed");
  if (!core->initialize(prologue)) return crypto_failure("hash failed");
  return ResponderHandshake(std::move(core));
}

Expected<Unit, NoiseError> ResponderHandshake::read_initiator_msg(ByteView message) {
  auto payload = core_->read_message(message);
  if (!payload) return std::move(payload).error();
  // The payload is cleared and dropped; only success or failure is reported.
  OPENSSL_cleanse(payload->data(), payload->size());
  return Unit{};
}

// With an empty payload, the reply is 48 bytes: the ephemeral key and a tag.
Expected<Bytes, NoiseError> ResponderHandshake::write_response_msg() { return core_->write_message(ByteView()); }

// The rvalue qualifier requires std::move(handshake).into_transport(); the core stays owned by
// this object until it is destroyed.
Expected<NoiseSession, NoiseError> ResponderHandshake::into_transport() && { return core_->split(); }

Expected<Bytes, NoiseError> ResponderHandshake::read_message(ByteView message) { return core_->read_message(message); }

Expected<Bytes, NoiseError> ResponderHandshake::write_message(ByteView payload) {
  return core_->write_message(payload);
}

// A failed handshake reports unfinished even when both messages went through.
bool ResponderHandshake::is_finished() const { return core_->step >= 2 && !core_->failed; }
const Bytes& ResponderHandshake::handshake_hash() const { return core_->h_bytes; }
void ResponderHandshake::set_ephemeral_for_tests(ByteView private_key) { core_->set_ephemeral(private_key); }

// ---- InitiatorHandshake ----

InitiatorHandshake::InitiatorHandshake(std::unique_ptr<detail::HandshakeCore> core) : core_(std::move(core)) {}
InitiatorHandshake::InitiatorHandshake(InitiatorHandshake&&) noexcept = default;
InitiatorHandshake& InitiatorHandshake::operator=(InitiatorHandshake&&) noexcept = default;
InitiatorHandshake::~InitiatorHandshake() = default;

Expected<InitiatorHandshake, NoiseError> InitiatorHandshake::create(ByteView responder_public_key) {
  return create(responder_public_key, ByteView());
}

// Only the 32-byte length is checked here; a key that OpenSSL rejects during DH surfaces as a
// failure of write_message.
Expected<InitiatorHandshake, NoiseError> InitiatorHandshake::create(ByteView responder_public_key, ByteView prologue) {
  if (auto p = parse_protocol_name(PROTOCOL_NAME); !p) return std::move(p).error();
  auto core = std::make_unique<detail::HandshakeCore>();
  core->initiator = true;
  auto rs = to_key(responder_public_key, "invalid public key length");
  if (!rs) return std::move(rs).error();
  core->s_pub = *rs;
  if (!core->initialize(prologue)) return crypto_failure("hash failed");
  return InitiatorHandshake(std::move(core));
}

Expected<Bytes, NoiseError> InitiatorHandshake::write_message(ByteView payload) {
  return core_->write_message(payload);
}

// On this side, read_message is accepted only after write_message has sent message 1.
Expected<Bytes, NoiseError> InitiatorHandshake::read_message(ByteView message) { return core_->read_message(message); }

Expected<NoiseSession, NoiseError> InitiatorHandshake::into_transport() && { return core_->split(); }

bool InitiatorHandshake::is_finished() const { return core_->step >= 2 && !core_->failed; }
const Bytes& InitiatorHandshake::handshake_hash() const { return core_->h_bytes; }
void InitiatorHandshake::set_ephemeral_for_tests(ByteView private_key) { core_->set_ephemeral(private_key); }

}  // namespace edge_terminal::noise
