/*
 * Signs requests with AWS Signature Version 4 using OpenSSL. The request becomes a canonical text,
 * whose hash goes into a string to sign with the date and credential scope. That string is signed
 * with a key derived by chained HMACs over the secret, date, region and service. The header map is
 * rebuilt on each call, so the header block and the signed-header list always come from the same
 * rules; no state is kept between calls.
 */
#include "parts/deploy/registry/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "platform/encoding.hpp"

namespace velmora::parts::deploy::registry::sigv4 {

namespace {

constexpr const char* ALGORITHM = "AWS4-HMAC-SHA256";

// Returns the raw 32-byte digest rather than hex, because each step of the key derivation in
// signature uses the previous digest as its key.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The value with leading and trailing blanks removed and inner runs of blanks made one space.
std::string trim_all(std::string_view value) {
  std::string out;
  bool pending_space = false;
  for (char c : value) {
    // A blank before any text leaves nothing pending because out is still empty, and trailing
    // blanks set pending but are never appended, so "  a \t b  " becomes "a b".
    if (c == ' ' || c == '\t') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

// Lowercase names to their values (several headers of one name joined by ","), sorted by name.
std::map<std::string, std::string> canonical_header_map(const Request& request) {
  std::map<std::string, std::string> headers;
  for (const auto& h : request.headers) {
    // emplace keeps the first value, and later headers whose names match after lowercasing are
    // appended in order: "X-A: 1" then "x-a: 2" gives "x-a" -> "1,2".
    auto [it, inserted] = headers.emplace(lowercase(h.name), trim_all(h.value));
    // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict for a literal joined
    // to a temporary string.
    if (!inserted) it->second.append(",").append(trim_all(h.value));
  }
  return headers;
}

}  // namespace

std::string Scope::credential_scope() const {
  // The first 8 characters of amz_date are its YYYYMMDD part, so the scope's day follows the
  // request time.
  return amz_date.substr(0, 8) + "/" + region + "/" + service + "/aws4_request";
}

std::string amz_date(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

std::string uri_encode(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble is written first, in uppercase hex, so a space becomes "%20" and "/"
      // becomes "%2F".
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  // SHA-256 yields 32 bytes, which become 64 hex characters; an empty body still hashes the empty
  // string.
  return platform::encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string signed_headers(const Request& request) {
  std::string out;
  for (const auto& [name, value] : canonical_header_map(request)) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

std::string canonical_request(const Request& request) {
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [name, value] : request.query) query.emplace_back(uri_encode(name), uri_encode(value));
  // Pairs sort by encoded name and then by value in byte order, so repeated names stay and are
  // ordered by value.
  std::sort(query.begin(), query.end());
  std::string query_text;
  for (const auto& [name, value] : query) {
    if (!query_text.empty()) query_text += '&';
    query_text += name + "=" + value;
  }
  std::string headers_text;
  // Each header line ends in "\n", and the return adds one more, so a blank line separates the
  // header block from the signed-header list.
  for (const auto& [name, value] : canonical_header_map(request)) headers_text += name + ":" + value + "\n";

  // The path is used exactly as given and is not encoded again.
  return request.method + "\n" + (request.path.empty() ? std::string("/") : request.path) + "\n" + query_text + "\n" +
         headers_text + "\n" + signed_headers(request) + "\n" + sha256_hex(request.body);
}

std::string string_to_sign(const Request& request, const Scope& scope) {
  return std::string(ALGORITHM) + "\n" + scope.amz_date + "\n" + scope.credential_scope() + "\n" +
         sha256_hex(canonical_request(request));
}

std::string signature(const Request& request, const Scope& scope, const Credentials& credentials) {
  // The date key uses only the date part, and the chain must run in the order date, region,
  // service, "aws4_request".
  const std::string k_date = hmac_sha256("AWS4" + credentials.secret_access_key, scope.amz_date.substr(0, 8));
  const std::string k_region = hmac_sha256(k_date, scope.region);
  const std::string k_service = hmac_sha256(k_region, scope.service);
  const std::string k_signing = hmac_sha256(k_service, "aws4_request");
  return platform::encoding::hex_encode(hmac_sha256(k_signing, string_to_sign(request, scope)));
}

std::string authorization(const Request& request, const Scope& scope, const Credentials& credentials) {
  return std::string(ALGORITHM) + " Credential=" + credentials.access_key_id + "/" + scope.credential_scope() +
         ", SignedHeaders=" + signed_headers(request) + ", Signature=" + signature(request, scope, credentials);
}

}  // namespace velmora::parts::deploy::registry::sigv4
