// Capability tokens as the terminal checks a session-open request: "H.P.S" with an HMAC
// signature. The first input byte picks the form. Raw: the input is the session id and the
// token. Signed: the input gives the header and the claims text (any bytes), and the target
// signs them with the agent's key as the cloud would, so the claims reader is reached.
// A token is accepted at most once, and only for its own session id.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.hpp"
#include "parts/terminal_cap.hpp"
#include "platform/encoding.hpp"

using velmora::parts::terminal_cap::HmacCapVerifier;
namespace encoding = velmora::platform::encoding;

namespace {

constexpr char SECRET[] = "fuzz-agent-secret";
constexpr std::int64_t NOW = 1'700'000'000;

edge_terminal::Bytes bytes_of(std::string_view s) { return edge_terminal::Bytes(s.begin(), s.end()); }

std::string sign(std::string_view signed_part) {
  static const auto key = HmacCapVerifier::derive_key(SECRET);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &len);
  return encoding::base64url_encode_unpadded(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrilo_fuzz::Input in(data, size);
  auto verifier = HmacCapVerifier::from_agent_secret(SECRET, [] { return NOW; });
  const bool signed_form = (in.byte() & 1) != 0;
  const auto session_id = bytes_of(in.take(in.byte() % 40));
  std::string token;
  if (signed_form) {
    const std::string header = encoding::base64url_encode_unpadded(in.piece());
    const std::string claims = encoding::base64url_encode_unpadded(in.rest());
    token = header + "." + claims;
    token += "." + sign(token);
  } else {
    token = std::string(in.rest());
  }
  const auto token_bytes = bytes_of(token);
  const bool accepted = verifier->verify(session_id, token_bytes);
  // A replay is refused, an accepted token does not speak for another session, and only a
  // signed token is ever accepted.
  FUZZ_CHECK(!verifier->verify(session_id, token_bytes));
  if (accepted) {
    FUZZ_CHECK(verifier->remembered() == 1);
    auto other = session_id;
    other.push_back('x');
    auto fresh = HmacCapVerifier::from_agent_secret(SECRET, [] { return NOW; });
    FUZZ_CHECK(!fresh->verify(other, token_bytes));
    const auto dot = token.rfind('.');
    FUZZ_CHECK(dot != std::string::npos && sign(std::string_view(token).substr(0, dot)) == token.substr(dot + 1));
  }
  return 0;
}
