/*
 * Obtains Amazon ECR pull credentials: the access key from the image source signs one
 * GetAuthorizationToken call with SigV4 against the region's API endpoint, the answer's shape is
 * checked, and its first authorization token is Base64-decoded into a username and password.
 * credentials() runs these steps in order: require each field, call the service through
 * get_authorization_token(), then decode with decode_authorization_token(). A non-empty
 * ecr_endpoint setting replaces the built endpoint for every valid region. Each failure becomes an
 * Error whose text names the failing step.
 */
#include "parts/deploy/registry/ecr.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "parts/deploy/registry/sigv4.hpp"
#include "parts/durations.hpp"
#include "parts/settings.hpp"
#include "parts/system_info.hpp"
#include "platform/encoding.hpp"
#include "platform/http_client.hpp"
#include "platform/timing.hpp"

namespace velmora::parts::deploy::registry::ecr {

namespace {

using platform::Error;
using Json = nlohmann::json;

constexpr const char* SERVICE = "ecr";
// Sent as X-Amz-Target: the JSON 1.1 protocol picks the operation by this header, not by the path.
constexpr const char* TARGET = "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken";
constexpr const char* CONTENT_TYPE = "application/x-amz-json-1.1";

// A region names part of the API's host name, so only a plain region name is accepted.
bool is_region_name(std::string_view region) {
  // Example: "eu-west-1" passes, while "EU-West-1", "a.b" or "" fail, so the region can add no
  // dot, slash or port to the host.
  if (region.empty() || region.size() > 64) return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The error text of an answer outside 2xx: the service's error type and message when the body
// names them (JSON 1.1 errors: {"__type": "...#Type", "message": "..."}), else the status.
std::string service_error_text(const platform::HttpResponse& response) {
  // The header is only the fallback; a string "__type" in the body replaces it.
  std::string type = response.header("x-amzn-ErrorType").value_or("");
  std::string message;
  // Parsing with exceptions off: a body that is not JSON gives a discarded value, not an object,
  // leaving only the header or the status.
  const Json body = Json::parse(response.body, nullptr, false);
  if (body.is_object()) {
    if (auto it = body.find("__type"); it != body.end() && it->is_string()) type = it->get<std::string>();
    // When both keys hold strings, "Message" wins because it is read last.
    for (const char* key : {"message", "Message"}) {
      if (auto it = body.find(key); it != body.end() && it->is_string()) message = it->get<std::string>();
    }
  }
  // Example: "com.amazonaws.ecr#RepositoryNotFoundException" keeps "RepositoryNotFoundException";
  // a value like "Type:extra" then keeps "Type".
  if (auto hash = type.rfind('#'); hash != std::string::npos) type = type.substr(hash + 1);
  if (auto colon = type.find(':'); colon != std::string::npos) type = type.substr(0, colon);
  // A 403 with neither header nor body type reads "HTTP status 403".
  if (type.empty()) type = "HTTP status " + std::to_string(response.status);
  return message.empty() ? type : type + ": " + message;
}

// Keeps "no data" apart from "data without a token" so credentials() can report each case.
struct TokenAnswer {
  bool has_data = false;             // authorizationData held at least one element
  std::optional<std::string> token;  // the first element's authorizationToken
};

// Reads the GetAuthorizationToken answer; a body of the wrong shape is a failed call.
platform::Result<TokenAnswer> read_answer(const std::string& text) {
  const Json body = Json::parse(text, nullptr, false);
  if (!body.is_object()) return Error{"malformed answer: not a JSON object"};
  TokenAnswer answer;
  auto data = body.find("authorizationData");
  // An absent or null authorizationData is no error; has_data stays false.
  if (data == body.end() || data->is_null()) return answer;
  if (!data->is_array()) return Error{"malformed answer: authorizationData is not a list"};
  // Every element is checked, not just the first one used below: a non-object element, or a token
  // that is neither null nor a string, fails the whole answer.
  for (const auto& element : *data) {
    if (!element.is_object()) return Error{"malformed answer: authorizationData holds a non-object"};
    auto token = element.find("authorizationToken");
    if (token != element.end() && !token->is_null() && !token->is_string()) {
      return Error{"malformed answer: authorizationToken is not a string"};
    }
  }
  if (data->empty()) return answer;
  answer.has_data = true;
  const auto& first = (*data)[0];
  // An absent or null token in the first element leaves token empty while has_data is true.
  if (auto token = first.find("authorizationToken"); token != first.end() && token->is_string()) {
    answer.token = token->get<std::string>();
  }
  return answer;
}

// One signed GetAuthorizationToken call; the error is the failed call's text.
// Takes its arguments by value: they live in the coroutine's frame.
boost::asio::awaitable<platform::Result<TokenAnswer>> get_authorization_token(std::string region,
                                                                              std::string account_id,
                                                                              sigv4::Credentials key) {
  // The region is validated here, before any request is built.
  auto endpoint = endpoint_for_region(region);
  if (!endpoint) co_return endpoint.error();
  auto url = boost::urls::parse_uri(*endpoint);
  if (!url) co_return Error{"invalid endpoint address"};

  sigv4::Request signed_part;
  signed_part.method = "POST";
  // The same path string is signed and put in the URL; an endpoint without a path uses "/".
  signed_part.path = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
  // For example {"registryIds":["123456789012"]} for that account id.
  signed_part.body = Json{{"registryIds", Json::array({account_id})}}.dump();
  // X-Amz-Date must stay the second header: the scope below takes its date from headers[1].
  signed_part.headers = {{"Host", std::string(url->encoded_host_and_port())},
                         {"X-Amz-Date", sigv4::amz_date(std::chrono::system_clock::now())},
                         {"X-Amz-Target", TARGET},
                         {"Content-Type", CONTENT_TYPE}};
  const sigv4::Scope scope{signed_part.headers[1].value, region, SERVICE};

  platform::HttpRequest request;
  request.method = signed_part.method;
  request.url = std::string(url->scheme()) + "://" + std::string(url->encoded_host_and_port()) + signed_part.path;
  request.headers = signed_part.headers;
  // Added after signing, so Authorization is not among the signed headers.
  request.headers.push_back({"Authorization", sigv4::authorization(signed_part, scope, key)});
  request.body = signed_part.body;
  request.timeout = platform::timing::scaled(durations::ECR_REQUEST_TIMEOUT);
  request.follow_redirects = false;

  platform::HttpClient client;
  auto response = co_await client.send(std::move(request));
  // Transport failure: the client's own message.
  if (!response) co_return Error{response.error().message};
  if (response->status < 200 || response->status > 299) co_return Error{service_error_text(*response)};
  co_return read_answer(response->body);
}

}  // namespace

platform::Result<std::string> endpoint_for_region(std::string_view region) {
  if (!is_region_name(region)) return Error{"invalid region name"};
  // An override still needs a valid region, which also goes into the signing scope.
  const std::string& configured = settings::get().ecr_endpoint;
  if (!configured.empty()) return configured;
  // Regions of the China partition ("cn-north-1", "cn-northwest-1") live under their own domain.
  const bool china = region.starts_with("cn-");
  // Example: "cn-north-1" takes the ".amazonaws.com.cn/" suffix, "us-east-1" the ".amazonaws.com/"
  // one.
  return "https://api.ecr." + std::string(region) + (china ? ".amazonaws.com.cn/" : ".amazonaws.com/");
}

platform::Result<std::pair<std::string, std::string>> decode_authorization_token(std::string_view token) {
  auto bytes = platform::encoding::base64_decode(token);
  if (!bytes) return Error{"Amazon ECR returned an invalid authorization token."};
  if (!system_info::is_valid_utf8(*bytes)) return Error{"Amazon ECR authorization token was not valid UTF-8."};
  // Splits at the first colon, so "AWS:ab:c" gives user "AWS" and password "ab:c".
  const auto colon = bytes->find(':');
  if (colon == std::string::npos) return Error{"Amazon ECR authorization token was not in username:password format."};
  std::string user = bytes->substr(0, colon);
  std::string password = bytes->substr(colon + 1);
  if (user.empty() || password.empty()) {
    return Error{"Amazon ECR authorization token included an empty username or password."};
  }
  return std::make_pair(std::move(user), std::move(password));
}

boost::asio::awaitable<platform::Result<RegistryCredentials>> credentials(
    const manifest::ExternalContainerImageSource& source) {
  if (!source.credentials) co_return Error{"imageSource.credentials is required for Amazon ECR."};
  const auto& given = *source.credentials;
  auto account_id = require_string(given.aws_account_id, "imageSource.credentials.awsAccountId");
  if (!account_id) co_return account_id.error();
  auto region = require_string(given.region, "imageSource.credentials.region");
  if (!region) co_return region.error();
  auto key_id = require_string(given.aws_access_key_id, "imageSource.credentials.awsAccessKeyId");
  if (!key_id) co_return key_id.error();
  auto secret = require_string(given.aws_secret_access_key, "imageSource.credentials.awsSecretAccessKey");
  if (!secret) co_return secret.error();

  sigv4::Credentials key{std::move(*key_id), std::move(*secret)};
  // region and account_id are copied, since the coroutine takes its arguments by value.
  auto answer = co_await get_authorization_token(*region, *account_id, std::move(key));
  // Transport, status and shape failures all get this prefix.
  if (!answer) co_return Error{"Could not authenticate with Amazon ECR: " + answer.error().message};
  if (!answer->has_data) co_return Error{"Amazon ECR did not return authorization data."};
  if (!answer->token) co_return Error{"Amazon ECR authorization data did not include a token."};
  auto decoded = decode_authorization_token(*answer->token);
  if (!decoded) co_return decoded.error();

  // The bindings refer into decoded, so auth is computed before the moves empty them.
  auto& [user, password] = *decoded;
  RegistryCredentials result;
  result.auth = docker_auth_value(user, password);
  result.username = std::move(user);
  result.password = std::move(password);
  result.serveraddress = source.registry_host;
  co_return result;
}

}  // namespace velmora::parts::deploy::registry::ecr
