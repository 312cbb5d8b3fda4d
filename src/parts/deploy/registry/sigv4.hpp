// AWS Signature Version 4 for requests signed in the Authorization header, as AWS describes
// the signing process: canonical request, string to sign, derived signing key, signature.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"

namespace velmora::parts::deploy::registry::sigv4 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};

// The parts of a request that the signature covers.
struct Request {
  std::string method = "GET";
  // Absolute path, already URI-encoded as it goes on the wire; empty means "/".
  std::string path = "/";
  // Query parameters, not encoded; the signer encodes and sorts them.
  std::vector<std::pair<std::string, std::string>> query;
  // Every header to sign, "Host" and "X-Amz-Date" included; names in any case.
  platform::HttpHeaders headers;
  std::string body;
};

// Where and when the signature is valid.
struct Scope {
  std::string amz_date;  // "20150830T123600Z"
  std::string region;
  std::string service;

  // "20150830/us-east-1/iam/aws4_request"
  std::string credential_scope() const;
};

// "20150830T123600Z": the time in UTC, to whole seconds.
std::string amz_date(std::chrono::system_clock::time_point time);

// Percent-encodes every byte except the unreserved A-Z, a-z, 0-9, "-", "_", ".", "~".
std::string uri_encode(std::string_view text);

// Lowercase hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

std::string canonical_request(const Request& request);
// "name1;name2": the lowercase names of the signed headers, sorted.
std::string signed_headers(const Request& request);
std::string string_to_sign(const Request& request, const Scope& scope);
// Lowercase hex signature.
std::string signature(const Request& request, const Scope& scope, const Credentials& credentials);
// The Authorization header's value:
// "AWS4-HMAC-SHA256 Credential=<key id>/<scope>, SignedHeaders=<names>, Signature=<hex>".
std::string authorization(const Request& request, const Scope& scope, const Credentials& credentials);

}  // namespace velmora::parts::deploy::registry::sigv4
