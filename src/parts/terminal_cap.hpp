// Capability tokens of the remote terminal: the agent's check that a session-open request
// carries a token the cloud signed for exactly that session.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "terminal/config.hpp"

namespace velmora::parts::terminal_cap {

// Whole seconds since the Unix epoch from the system clock; 0 before the epoch.
std::int64_t now_unix();

// Checks tokens "H.P.S": S is the URL-safe unpadded Base64 HMAC-SHA-256 over "H.P" with a key
// derived from the agent secret; P holds the claims svc, exp, sid and jti. Each accepted token
// id is remembered until its expiry, so a token is accepted at most once.
class HmacCapVerifier final : public edge_terminal::CapVerifier {
 public:
  using Clock = std::function<std::int64_t()>;

  // Derives the token key (HKDF-SHA-256, no salt, info "terminal-cap-token").
  static std::shared_ptr<HmacCapVerifier> from_agent_secret(const std::string& agent_secret);
  // Same, reading the time from `clock` instead of now_unix (tests).
  static std::shared_ptr<HmacCapVerifier> from_agent_secret(const std::string& agent_secret, Clock clock);

  // The token key for an agent secret (the cloud signs with the same key).
  static std::array<std::uint8_t, 32> derive_key(const std::string& agent_secret);

  ~HmacCapVerifier() override;

  bool verify(const edge_terminal::Bytes& session_id, const edge_terminal::Bytes& token) override;

  // Number of remembered token ids (for tests of the pruning).
  std::size_t remembered() const;

 private:
  HmacCapVerifier(const std::array<std::uint8_t, 32>& key, Clock clock);

  std::array<std::uint8_t, 32> key_;
  Clock clock_;
  mutable std::mutex seen_mutex_;
  std::map<std::string, std::int64_t> seen_jti_;  // token id -> expiry
};

}  // namespace velmora::parts::terminal_cap
