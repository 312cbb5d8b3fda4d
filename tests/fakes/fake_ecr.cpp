/*
 * Wraps a FakeCloud with a single POST "/" route and checks recorded requests the way the ECR
 * GetAuthorizationToken service would. check validates the request by recomputing its Signature
 * Version 4 signature through the project's sigv4 module, using the key given at construction. The
 * tests run in this order: method and target, X-Amz-Target, Content-Type, date freshness,
 * Authorization syntax, credential scope, signed header set, and finally the signature. The first
 * test that fails decides the returned message, and an empty string means the request passed them
 * all.
 */
#include "tests/fakes/fake_ecr.hpp"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "parts/deploy/registry/sigv4.hpp"

namespace velmora::fakes {

namespace sigv4 = parts::deploy::registry::sigv4;

namespace {

// Always returns at least one part: empty text gives {""}, and a trailing separator gives an empty
// last part. For example, split("a;b", ";") gives {"a", "b"}.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + separator.size();
  }
}

// Seconds between the "YYYYMMDDTHHMMSSZ" time and now.
long long age_seconds(const std::string& amz_date) {
  std::tm tm{};
  // Text of the wrong length or that fails to parse returns 2^40 seconds, far outside any window,
  // so the caller rejects it. timegm reads the parsed time as UTC.
  if (amz_date.size() != 16 || ::strptime(amz_date.c_str(), "%Y%m%dT%H%M%SZ", &tm) == nullptr) return 1LL << 40;
  const auto then = std::chrono::system_clock::from_time_t(::timegm(&tm));
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - then).count();
}

}  // namespace

// The FakeCloud member is built here too, so the endpoint is listening once construction returns.
FakeEcr::FakeEcr(std::string access_key_id, std::string secret_access_key)
    : access_key_id_(std::move(access_key_id)), secret_access_key_(std::move(secret_access_key)) {}

std::string FakeEcr::endpoint() const { return cloud_.base_url() + "/"; }

// Standing answer to POST "/", which is the only route requests are expected on.
void FakeEcr::set_answer(CloudAnswer answer) { cloud_.set_answer("POST", "/", std::move(answer)); }

// The status stays at the default 200.
void FakeEcr::answer_token(const std::string& token) {
  nlohmann::json body = {{"authorizationData",
                          {{{"authorizationToken", token},
                            {"expiresAt", 1.7e9},
                            {"proxyEndpoint", "https://123456789012.dkr.ecr.eu-west-1.amazonaws.com"}}}}};
  CloudAnswer answer;
  answer.headers = {{"Content-Type", "application/x-amz-json-1.1"}};
  answer.body = body.dump();
  set_answer(std::move(answer));
}

std::vector<RecordedRequest> FakeEcr::requests() const { return cloud_.requests(); }

std::string FakeEcr::check(const RecordedRequest& request, const std::string& region) const {
  if (request.method != "POST" || request.target != "/") return "not a POST to /";
  if (request.header("X-Amz-Target") != "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken") {
    return "wrong or missing X-Amz-Target";
  }
  if (request.header("Content-Type") != "application/x-amz-json-1.1") return "wrong or missing Content-Type";
  const auto date = request.header("X-Amz-Date");
  if (!date) return "missing X-Amz-Date";
  const long long age = age_seconds(*date);
  // Accepts a skew of up to 900 seconds either way, and a date in the future gives a negative age.
  if (age > 15 * 60 || age < -15 * 60) return "X-Amz-Date too far from now";

  const auto authorization = request.header("Authorization");
  const std::string prefix = "AWS4-HMAC-SHA256 ";
  // rfind at position 0 serves as a starts-with test.
  if (!authorization || authorization->rfind(prefix, 0) != 0) return "missing or non-SigV4 Authorization";
  std::string credential, signed_names, signature;
  // Fields must be separated by exactly ", ". Unknown names are ignored, and a repeated name keeps
  // its last value.
  for (const auto& field : split(authorization->substr(prefix.size()), ", ")) {
    const auto eq = field.find('=');
    if (eq == std::string::npos) return "malformed Authorization";
    const std::string name = field.substr(0, eq), value = field.substr(eq + 1);
    if (name == "Credential") credential = value;
    if (name == "SignedHeaders") signed_names = value;
    if (name == "Signature") signature = value;
  }
  // The scope is key id, the first 8 characters of X-Amz-Date, region, "ecr" and "aws4_request",
  // joined by '/'.
  const std::string expected_credential =
      access_key_id_ + "/" + date->substr(0, 8) + "/" + region + "/ecr/aws4_request";
  if (credential != expected_credential) return "credential scope '" + credential + "' is not " + expected_credential;

  sigv4::Request signed_part;
  signed_part.method = request.method;
  signed_part.path = request.path();
  signed_part.body = request.body;
  const auto names = split(signed_names, ";");
  // These four headers must appear in SignedHeaders, whatever else is listed.
  for (const char* required : {"host", "x-amz-date", "x-amz-target", "content-type"}) {
    if (std::find(names.begin(), names.end(), required) == names.end()) {
      return std::string("header ") + required + " is not signed";
    }
  }
  // Headers are gathered in SignedHeaders order. Only the sent name is lower-cased, so listed
  // names must already be lower case, and every sent header with a matching name is added, repeats
  // included.
  for (const auto& name : names) {
    bool found = false;
    for (const auto& h : request.headers) {
      std::string lower = h.name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == name) {
        signed_part.headers.push_back(h);
        found = true;
      }
    }
    if (!found) return "signed header " + name + " was not sent";
  }
  // The signature is recomputed over the method, the path without query, the body and the gathered
  // headers, using the request's own X-Amz-Date for the scope.
  const std::string expected =
      sigv4::signature(signed_part, sigv4::Scope{*date, region, "ecr"}, {access_key_id_, secret_access_key_});
  if (signature != expected) return "signature does not match";
  return {};
}

}  // namespace velmora::fakes
