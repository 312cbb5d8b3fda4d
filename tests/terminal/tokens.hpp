// Builds capability tokens the way the cloud signs them, for tests.
#pragma once

#include <openssl/hmac.h>

#include <array>
#include <string>

#include "parts/terminal_cap.hpp"
#include "platform/encoding.hpp"

namespace velmora::testing {

inline std::string b64url(const std::string& bytes) { return platform::encoding::base64url_encode_unpadded(bytes); }

// HMAC-SHA-256 over `signed_part` with the key derived from `secret`, raw bytes.
inline std::string token_signature(const std::string& secret, const std::string& signed_part) {
  const auto key = parts::terminal_cap::HmacCapVerifier::derive_key(secret);
  std::array<unsigned char, 32> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac.data(), &len);
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

// "H.P.S" with the claims JSON text as given.
inline std::string make_token(const std::string& secret, const std::string& claims_json,
                              const std::string& header = b64url(R"({"alg":"HS256"})")) {
  const std::string signed_part = header + "." + b64url(claims_json);
  return signed_part + "." + b64url(token_signature(secret, signed_part));
}

inline std::string terminal_claims(const std::string& sid, long long exp, const std::string& jti) {
  return R"({"svc":"terminal","exp":)" + std::to_string(exp) + R"(,"sid":")" + sid + R"(","jti":")" + jti + R"("})";
}

}  // namespace velmora::testing
