/*
 * Checks terminal capability tokens of the form A.B.C, where C is an HMAC-SHA256 over "A.B" with a
 * key derived by HKDF from the agent secret. B is URL-safe Base64 JSON claims. A token passes only
 * with a matching signature, "svc" equal to "terminal", an integer "exp" still in the future,
 * "sid" equal to the session id and a "jti" not accepted before. Accepted jti values are
 * remembered with their exp under a mutex until they expire. Time comes from a caller-supplied
 * clock, now_unix by default.
 */
#include "parts/terminal_cap.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/encoding.hpp"
#include "platform/json_record.hpp"
#include "terminal/text.hpp"

namespace velmora::parts::terminal_cap {

namespace {

// The HKDF info string; changing it changes the key, so every token signed with the old key would
// fail.
constexpr std::string_view KEY_INFO = "terminal-cap-token";
constexpr std::string_view SERVICE = "terminal";

// URL-safe Base64 without padding, decoded strictly (no '=', no stray bits).
std::optional<std::string> decode_segment(std::string_view s) {
  return velmora::platform::encoding::base64url_decode_unpadded(s);
}

std::optional<std::array<std::uint8_t, 32>> hmac_sha256(const std::array<std::uint8_t, 32>& key,
                                                        std::string_view data) {
  // Gives nullopt when HMAC fails or produces an unexpected length.
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out.data(), &len) == nullptr ||
      len != out.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Clocks set before 1970 read as 0.
std::int64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::array<std::uint8_t, 32> HmacCapVerifier::derive_key(const std::string& agent_secret) {
  std::array<std::uint8_t, 32> key{};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // HKDF-SHA256 with the secret as key material and KEY_INFO as info, with no salt set; the chain
  // stops at the first failing step.
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(agent_secret.data()),
                                             static_cast<int>(agent_secret.size())) > 0 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(KEY_INFO.data()),
                                              static_cast<int>(KEY_INFO.size())) > 0;
  std::size_t len = key.size();
  const bool derived = ok && EVP_PKEY_derive(ctx, key.data(), &len) > 0 && len == key.size();
  // Freed on success and failure alike; EVP_PKEY_CTX_free accepts a null context.
  EVP_PKEY_CTX_free(ctx);
  // Without a key no token could ever be checked; this only happens when libcrypto is broken.
  if (!derived) throw std::runtime_error("token key derivation failed");
  return key;
}

std::shared_ptr<HmacCapVerifier> HmacCapVerifier::from_agent_secret(const std::string& agent_secret) {
  return from_agent_secret(agent_secret, now_unix);
}

std::shared_ptr<HmacCapVerifier> HmacCapVerifier::from_agent_secret(const std::string& agent_secret, Clock clock) {
  auto key = derive_key(agent_secret);
  auto v = std::shared_ptr<HmacCapVerifier>(new HmacCapVerifier(key, std::move(clock)));
  // Wipes the local copy of the key; the verifier keeps its own, which the destructor wipes.
  OPENSSL_cleanse(key.data(), key.size());
  return v;
}

HmacCapVerifier::HmacCapVerifier(const std::array<std::uint8_t, 32>& key, Clock clock)
    : key_(key), clock_(std::move(clock)) {}

HmacCapVerifier::~HmacCapVerifier() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::size_t HmacCapVerifier::remembered() const {
  std::lock_guard lk(seen_mutex_);
  return seen_jti_.size();
}

bool HmacCapVerifier::verify(const edge_terminal::Bytes& session_id, const edge_terminal::Bytes& token_bytes) {
  const std::string_view token(reinterpret_cast<const char*>(token_bytes.data()), token_bytes.size());
  if (!edge_terminal::text::is_valid_utf8(token)) return false;

  // Exactly two dots are allowed: a third dot rejects the token. Empty segments pass the split and
  // are left to decoding.
  const auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return false;
  const auto dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return false;
  // The signed text is the first two segments with their dot; the first segment is covered by the
  // HMAC but never decoded.
  const std::string_view signed_part = token.substr(0, dot2);
  const std::string_view claims_part = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signature_part = token.substr(dot2 + 1);

  const auto signature = decode_segment(signature_part);
  if (!signature) return false;
  // The signature is checked before the claims are decoded, so no unsigned content is ever parsed;
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  const auto expected = hmac_sha256(key_, signed_part);
  if (!expected || signature->size() != expected->size() ||
      CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return false;
  }

  const auto claims_text = decode_segment(claims_part);
  if (!claims_text) return false;
  const auto parsed = platform::json::parse_value(*claims_text);
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::json& claims = *parsed;

  const auto svc = claims.find("svc");
  if (svc == claims.end() || !svc->is_string() || svc->get_ref<const std::string&>() != SERVICE) return false;

  const auto exp_it = claims.find("exp");
  if (exp_it == claims.end() || !exp_it->is_number_integer()) return false;
  std::int64_t exp;
  // An unsigned exp above the int64 maximum is rejected instead of wrapping.
  if (exp_it->is_number_unsigned()) {
    const auto u = exp_it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    exp = static_cast<std::int64_t>(u);
  } else {
    exp = exp_it->get<std::int64_t>();
  }
  // A token is valid only strictly before exp: with exp 1000 it passes at 999 and fails at 1000.
  if (!(clock_() < exp)) return false;

  const auto sid = claims.find("sid");
  if (sid == claims.end() || !sid->is_string()) return false;
  const auto& sid_text = sid->get_ref<const std::string&>();
  // The session id is compared byte for byte, so it must match exactly in length and content.
  if (sid_text.size() != session_id.size() ||
      !std::equal(sid_text.begin(), sid_text.end(), session_id.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    return false;
  }

  const auto jti = claims.find("jti");
  if (jti == claims.end() || !jti->is_string()) return false;
  const auto& jti_text = jti->get_ref<const std::string&>();

  // Holding the lock across pruning, lookup and insertion stops two concurrent copies of one token
  // from both passing.
  std::lock_guard lk(seen_mutex_);
  const std::int64_t now = clock_();
  // Entries whose exp has passed are dropped, so the set holds only jti values of tokens that are
  // still unexpired.
  std::erase_if(seen_jti_, [now](const auto& entry) { return entry.second <= now; });
  if (seen_jti_.contains(jti_text)) return false;
  // The exp is stored so that pruning knows when this entry may go.
  seen_jti_.emplace(jti_text, exp);
  return true;
}

}  // namespace velmora::parts::terminal_cap
