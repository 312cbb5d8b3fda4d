// The terminal's Noise transport, "Noise_NK_25519_ChaChaPoly_BLAKE2s", written on OpenSSL 3
// primitives (X25519, ChaCha20-Poly1305, BLAKE2s-256). The agent is always the responder:
// the initiator knows the agent's static public key in advance and the agent learns no
// static key of the initiator.
//
//   NK:  <- s
//        ...
//        -> e, es
//        <- e, ee
//
// No key material is ever logged by this module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "terminal/expected.hpp"
#include "terminal/frame.hpp"

namespace edge_terminal::noise {

inline constexpr std::string_view PROTOCOL_NAME = "Noise_NK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t DH_LEN = 32;                 // X25519 keys
inline constexpr std::size_t HASH_LEN = 32;               // BLAKE2s-256
inline constexpr std::size_t TAG_LEN = 16;                // Poly1305 tag
inline constexpr std::size_t MAX_MESSAGE_LEN = 65'535;    // largest Noise message
inline constexpr std::size_t MAX_PLAINTEXT_LEN = 65'519;  // MAX_MESSAGE_LEN - TAG_LEN

// The device's static key pair (32 bytes each when generated).
struct AgentKeypair {
  Bytes public_key;
  Bytes private_key;
};

class NoiseError {
 public:
  enum class Kind {
    InvalidParams,  // "invalid noise params"
    Library,        // "noise: {detail}"
  };

  static NoiseError invalid_params() { return NoiseError(Kind::InvalidParams, {}); }
  static NoiseError library(std::string detail) { return NoiseError(Kind::Library, std::move(detail)); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string to_string() const;

 private:
  NoiseError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Accepts exactly PROTOCOL_NAME (the only protocol this module implements).
Expected<Unit, NoiseError> parse_protocol_name(std::string_view name);

// A fresh X25519 key pair from OpenSSL's random source.
Expected<AgentKeypair, NoiseError> generate_keypair();

// The X25519 public key of a 32-byte private key.
Expected<Bytes, NoiseError> public_key_of(ByteView private_key);

namespace detail {
struct HandshakeCore;
struct SessionCore;
}  // namespace detail

// Transport state after a completed handshake: one cipher state per direction with implicit
// nonces, so messages must be opened exactly once each and in the order they were sealed.
// A message that fails to open (tampered, replayed, out of order) leaves the receiving nonce
// where it was, so the next genuine message still opens.
class NoiseSession {
 public:
  NoiseSession(NoiseSession&&) noexcept;
  NoiseSession& operator=(NoiseSession&&) noexcept;
  ~NoiseSession();

  // Ciphertext of plaintext.size() + TAG_LEN bytes; plaintexts above MAX_PLAINTEXT_LEN fail.
  Expected<Bytes, NoiseError> seal(ByteView plaintext);
  // The plaintext (ciphertext.size() - TAG_LEN bytes), or an error when it does not decrypt.
  Expected<Bytes, NoiseError> open(ByteView ciphertext);

  // Allocation-free forms: write into `out` (at least plaintext.size() + TAG_LEN, resp.
  // ciphertext.size() - TAG_LEN bytes) and give the number of bytes written.
  Expected<std::size_t, NoiseError> seal_into(ByteView plaintext, std::span<std::uint8_t> out);
  Expected<std::size_t, NoiseError> open_into(ByteView ciphertext, std::span<std::uint8_t> out);

  // The handshake hash h, identical on both sides of one handshake.
  const Bytes& handshake_hash() const;

 private:
  friend struct detail::HandshakeCore;
  explicit NoiseSession(std::unique_ptr<detail::SessionCore> core);
  std::unique_ptr<detail::SessionCore> core_;
};

// The agent's side of the handshake. Calling order: create, read_initiator_msg,
// write_response_msg, into_transport.
class ResponderHandshake {
 public:
  // Built on the device's static private key, with no prologue.
  static Expected<ResponderHandshake, NoiseError> create(ByteView private_key);
  // Same with a prologue both sides must agree on (the agent itself uses none).
  static Expected<ResponderHandshake, NoiseError> create(ByteView private_key, ByteView prologue);

  ResponderHandshake(ResponderHandshake&&) noexcept;
  ResponderHandshake& operator=(ResponderHandshake&&) noexcept;
  ~ResponderHandshake();

  // "-> e, es": the initiator's payload is decrypted and discarded.
  Expected<Unit, NoiseError> read_initiator_msg(ByteView message);
  // "<- e, ee" with an empty payload.
  Expected<Bytes, NoiseError> write_response_msg();
  Expected<NoiseSession, NoiseError> into_transport() &&;

  // General forms that keep or carry a payload (the test vectors use payloads).
  Expected<Bytes, NoiseError> read_message(ByteView message);
  Expected<Bytes, NoiseError> write_message(ByteView payload);

  bool is_finished() const;
  const Bytes& handshake_hash() const;

  // Test-only hook: use this ephemeral private key instead of a random one.
  void set_ephemeral_for_tests(ByteView private_key);

 private:
  explicit ResponderHandshake(std::unique_ptr<detail::HandshakeCore> core);
  std::unique_ptr<detail::HandshakeCore> core_;
};

// The client's side of the handshake, for tests and tools that talk to an agent.
class InitiatorHandshake {
 public:
  static Expected<InitiatorHandshake, NoiseError> create(ByteView responder_public_key);
  static Expected<InitiatorHandshake, NoiseError> create(ByteView responder_public_key, ByteView prologue);

  InitiatorHandshake(InitiatorHandshake&&) noexcept;
  InitiatorHandshake& operator=(InitiatorHandshake&&) noexcept;
  ~InitiatorHandshake();

  // "-> e, es" carrying `payload`.
  Expected<Bytes, NoiseError> write_message(ByteView payload);
  // "<- e, ee": gives the responder's payload.
  Expected<Bytes, NoiseError> read_message(ByteView message);
  Expected<NoiseSession, NoiseError> into_transport() &&;

  bool is_finished() const;
  const Bytes& handshake_hash() const;

  // Test-only hook: use this ephemeral private key instead of a random one.
  void set_ephemeral_for_tests(ByteView private_key);

 private:
  explicit InitiatorHandshake(std::unique_ptr<detail::HandshakeCore> core);
  std::unique_ptr<detail::HandshakeCore> core_;
};

}  // namespace edge_terminal::noise
