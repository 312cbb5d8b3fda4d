// Registry credentials: the provider dispatch, the docker-compatible and Azure records, the
// ECR token decoding, and the whole ECR call against a local fake of the ECR API.
#include "parts/deploy/registry/registry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "parts/deploy/registry/ecr.hpp"
#include "parts/settings.hpp"
#include "platform/encoding.hpp"
#include "tests/fakes/fake_ecr.hpp"
#include "tests/fakes/test_pki.hpp"

namespace velmora::parts::deploy::registry {
namespace {

using manifest::ExternalContainerImageCredentials;
using manifest::ExternalContainerImageSource;

// Drives one coroutine to completion on a private io_context and returns its value synchronously,
// so each test can read a plain Result. The completion handler stores any exception, which is
// rethrown once io.run() returns. Otherwise the coroutine ran to its end, so result was filled
// before it is moved out.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  // Held in an optional because T need not be default-constructible; emplace fills it from inside
  // the coroutine.
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { failure = e; });
  // Blocks until the spawned coroutine and everything it awaits have finished, since the context
  // has no other work.
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Host, path, tag and reference stay fixed, so cases differ only in provider and credentials. The
// expected serveraddress for custom and Azure records is this registry host.
ExternalContainerImageSource source(std::string provider, std::optional<ExternalContainerImageCredentials> creds) {
  ExternalContainerImageSource s;
  s.provider = std::move(provider);
  s.registry_host = "registry.example:5000";
  s.repository_path = "team/app";
  s.image_tag = "1";
  s.image_reference = "registry.example:5000/team/app:1";
  s.credentials = std::move(creds);
  return s;
}

// Points the ECR endpoint and the Docker Hub address at test values for one test.
class RegistryTest : public ::testing::Test {
 protected:
  // Each test starts with a known Docker Hub address and no ECR endpoint override. Settings are
  // reloaded after the environment changes so the new values take effect.
  void SetUp() override {
    ::setenv("TAVRILO_DOCKER_HUB_ADDRESS", "https://hub.test/v1/", 1);
    ::unsetenv("TAVRILO_ECR_ENDPOINT");
    settings::reload_for_tests();
  }
  // Clears both variables and reloads, so later tests, including those outside this fixture, do
  // not see these test values.
  void TearDown() override {
    ::unsetenv("TAVRILO_DOCKER_HUB_ADDRESS");
    ::unsetenv("TAVRILO_ECR_ENDPOINT");
    settings::reload_for_tests();
  }
  // Static helper that EcrCallTest::SetUp uses to point ECR calls at the local fake. EcrEndpoint
  // uses it to check the override.
  static void use_ecr_endpoint(const std::string& endpoint) {
    ::setenv("TAVRILO_ECR_ENDPOINT", endpoint.c_str(), 1);
    settings::reload_for_tests();
  }
};

// require_string treats an empty string like an absent one, and its message names the field path
// it is given. The docker_auth_value checks cover a colon inside the password and an expected
// value that ends in "==" padding.
TEST(RegistryHelpers, RequireStringAndAuthValue) {
  EXPECT_EQ(*require_string(std::string("v"), "imageSource.credentials.username"), "v");
  for (const std::optional<std::string>& missing : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto r = require_string(missing, "imageSource.credentials.username");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "imageSource.credentials.username is required.");
  }
  EXPECT_EQ(docker_auth_value("user", "p:ss"), "dXNlcjpwOnNz");
  EXPECT_EQ(docker_auth_value("a", "bc"), "YTpiYw==");
}

// Everything that is decided without a network call, by provider and credentials.
TEST_F(RegistryTest, ProviderDispatch) {
  ExternalContainerImageCredentials user_token;
  user_token.username = "u";
  user_token.access_token = "t";
  ExternalContainerImageCredentials empty_token = user_token;
  empty_token.access_token = "";
  ExternalContainerImageCredentials client;
  client.client_id = "id";
  client.client_secret = "secret";
  ExternalContainerImageCredentials ecr_no_region;
  ecr_no_region.aws_account_id = "123456789012";
  ecr_no_region.aws_access_key_id = "AKID";
  ecr_no_region.aws_secret_access_key = "SECRET";

  // Positional fields follow RegistryCredentials' declaration order. For docker-hub, serveraddress
  // is the address set in SetUp rather than the image's host.
  RegistryCredentials hub{"u", "t", "dTp0", std::nullopt, "https://hub.test/v1/", std::nullopt, std::nullopt};
  // A custom registry differs from Docker Hub only in using the image's registry host as
  // serveraddress.
  RegistryCredentials custom = hub;
  custom.serveraddress = "registry.example:5000";
  // Azure records carry the client id and secret as username and password, with no auth value.
  RegistryCredentials azure{"id",         "secret",    std::nullopt, std::nullopt, "registry.example:5000",
                            std::nullopt, std::nullopt};

  // A case expects success when failure is empty. credentials then holds the expected optional,
  // where nullopt means anonymous access.
  struct Case {
    const char* label;
    ExternalContainerImageSource source;
    std::optional<RegistryCredentials> credentials;  // when it succeeds
    std::string failure;                             // when it fails
  };
  // Provider names must match exactly, so "Docker-Hub" is refused. The username is checked before
  // the access token, and an empty token counts as missing. A missing ECR region is reported
  // without any network call.
  const Case cases[] = {
      {"docker hub", source("docker-hub", user_token), hub, ""},
      {"custom", source("custom", user_token), custom, ""},
      {"custom anonymous", source("custom", std::nullopt), std::nullopt, ""},
      {"empty access token", source("custom", empty_token), std::nullopt,
       "imageSource.credentials.accessToken is required."},
      {"username first", source("docker-hub", ExternalContainerImageCredentials{}), std::nullopt,
       "imageSource.credentials.username is required."},
      {"letter case", source("Docker-Hub", user_token), std::nullopt,
       "Unsupported external container image provider 'Docker-Hub'."},
      {"unknown", source("quay", user_token), std::nullopt, "Unsupported external container image provider 'quay'."},
      {"azure", source("azure-container-registry", client), azure, ""},
      {"azure without credentials", source("azure-container-registry", std::nullopt), std::nullopt,
       "imageSource.credentials is required for Azure Container Registry."},
      {"azure without secret",
       source("azure-container-registry", ExternalContainerImageCredentials{{}, {}, {}, {}, {}, {}, "id", {}}),
       std::nullopt, "imageSource.credentials.clientSecret is required."},
      {"ecr without credentials", source("amazon-ecr", std::nullopt), std::nullopt,
       "imageSource.credentials is required for Amazon ECR."},
      {"ecr without region", source("amazon-ecr", ecr_no_region), std::nullopt,
       "imageSource.credentials.region is required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = run(external_image_credentials(c.source));
    if (!c.failure.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.failure);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message;
      // Compares optionals, so an anonymous result must be nullopt, not a record with empty
      // fields.
      EXPECT_EQ(*result, c.credentials);
    }
  }
}

// Both padded and unpadded non-base64 input give the same message. Bytes that are not UTF-8 fail
// even when a colon is present. The split happens at the first colon, so later colons stay in the
// password, as in "pa:ss:". An empty half on either side is an error.
TEST(EcrToken, Decoding) {
  using platform::encoding::base64_encode;
  struct Case {
    std::string token;
    std::string user, password;  // when it decodes
    std::string failure;
  };
  const Case cases[] = {
      {base64_encode("AWS:secret"), "AWS", "secret", ""},
      {base64_encode("AWS:pa:ss:"), "AWS", "pa:ss:", ""},
      {"QVdTOnNlY3JldA", "", "", "Amazon ECR returned an invalid authorization token."},  // padding missing
      {"not base64!", "", "", "Amazon ECR returned an invalid authorization token."},
      {base64_encode("\xff\xfe:pw"), "", "", "Amazon ECR authorization token was not valid UTF-8."},
      {base64_encode("nocolon"), "", "", "Amazon ECR authorization token was not in username:password format."},
      {base64_encode(":pw"), "", "", "Amazon ECR authorization token included an empty username or password."},
      {base64_encode("AWS:"), "", "", "Amazon ECR authorization token included an empty username or password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto r = ecr::decode_authorization_token(c.token);
    if (c.failure.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->first, c.user);
      EXPECT_EQ(r->second, c.password);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.failure);
    }
  }
}

TEST_F(RegistryTest, EcrEndpoint) {
  // The China partition has hosts of its own under amazonaws.com.cn.
  const std::pair<const char*, const char*> regional[] = {
      {"eu-west-1", "https://api.ecr.eu-west-1.amazonaws.com/"},
      {"us-gov-west-1", "https://api.ecr.us-gov-west-1.amazonaws.com/"},
      {"cn-north-1", "https://api.ecr.cn-north-1.amazonaws.com.cn/"},
      {"cn-northwest-1", "https://api.ecr.cn-northwest-1.amazonaws.com.cn/"},
  };
  // Each valid region maps to an api.ecr.<region> host. Each bad name is empty or holds a dot,
  // slash, space or upper-case letter, and is refused rather than built into a host name.
  for (const auto& [region, endpoint] : regional) EXPECT_EQ(*ecr::endpoint_for_region(region), endpoint) << region;
  for (const char* bad : {"", "evil.example/x", "eu-west-1.attacker.test", "EU-WEST-1", "a b"}) {
    EXPECT_FALSE(ecr::endpoint_for_region(bad).ok()) << bad;
  }
  // With the override set, the lookup returns the override unchanged for a valid region. Nothing
  // connects to this address here.
  use_ecr_endpoint("https://127.0.0.1:1/");
  EXPECT_EQ(*ecr::endpoint_for_region("eu-west-1"), "https://127.0.0.1:1/");
}

// Runs the full ECR call against a FakeEcr on a local port. The fake holds the same key pair as
// creds_, so requests signed with creds_ should verify.
class EcrCallTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    fakes::test_pki();
    // ecr_ is a member, so it is built with the fixture before SetUp runs and its endpoint is
    // already available.
    use_ecr_endpoint(ecr_.endpoint());
    creds_.aws_account_id = "123456789012";
    creds_.region = "eu-west-1";
    creds_.aws_access_key_id = "AKIDTEST";
    creds_.aws_secret_access_key = "wJhmqRZasRQIZ/Y8TURLS+kFiPdqAZKNWKIER";
  }
  // Reads creds_ at call time, so a test can change creds_ between calls, as the bad-region test
  // does.
  platform::Result<RegistryCredentials> call() { return run(ecr::credentials(source("amazon-ecr", creds_))); }
  // This key pair must equal creds_' keys for the fake's signature check to accept requests.
  fakes::FakeEcr ecr_{"AKIDTEST", "wJhmqRZasRQIZ/Y8TURLS+kFiPdqAZKNWKIER"};
  ExternalContainerImageCredentials creds_;
};

TEST_F(EcrCallTest, SignedCallGivesCredentials) {
  // The password part contains a colon, which must survive into both the password and the auth
  // value.
  ecr_.answer_token(platform::encoding::base64_encode("AWS:eyJwYXlsb2FkIjoi:x"));
  auto result = run(external_image_credentials(source("amazon-ecr", creds_)));
  ASSERT_TRUE(result.ok()) << result.error().message;
  // The outer result succeeded. It must also hold a record, since nullopt would mean anonymous
  // access.
  ASSERT_TRUE(result->has_value());
  // serveraddress is the image's registry host, not the ECR API endpoint.
  const RegistryCredentials expected{
      "AWS",        "eyJwYXlsb2FkIjoi:x",    docker_auth_value("AWS", "eyJwYXlsb2FkIjoi:x"),
      std::nullopt, "registry.example:5000", std::nullopt,
      std::nullopt};
  EXPECT_EQ(**result, expected);

  const auto requests = ecr_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // check returns an empty string when the request's signature verifies for the given region.
  EXPECT_EQ(ecr_.check(requests[0], "eu-west-1"), "");
  // The body asks for the configured account id only. Comparing parsed JSON ignores spacing and
  // key order.
  EXPECT_EQ(nlohmann::json::parse(requests[0].body), nlohmann::json::parse(R"({"registryIds":["123456789012"]})"));
  // The same request is refused for another key or region: the check is not vacuous.
  EXPECT_NE(fakes::FakeEcr("AKIDTEST", "other-secret").check(requests[0], "eu-west-1"), "");
  EXPECT_NE(ecr_.check(requests[0], "us-east-1"), "");
  // A second deployment asks again: nothing is cached.
  ASSERT_TRUE(call().ok());
  EXPECT_EQ(ecr_.requests().size(), 2u);
}

// HTTP and JSON-shape errors carry the "Could not authenticate with Amazon ECR:" prefix. Missing
// data and token decoding errors come through with their own messages.
TEST_F(EcrCallTest, FailedAnswers) {
  using platform::encoding::base64_encode;
  // Wraps a body in the AWS JSON 1.1 content type, with status 200 unless another status is given.
  const auto json = [](std::string body, int status = 200) {
    return fakes::CloudAnswer{status, {{"Content-Type", "application/x-amz-json-1.1"}}, std::move(body)};
  };
  // Builds a well-formed answer around one token string, so only the token's decoding can fail.
  const auto token = [](const std::string& t) {
    return R"({"authorizationData":[{"authorizationToken":")" + t + R"(","expiresAt":1.7E9}]})";
  };
  struct Case {
    const char* label;
    fakes::CloudAnswer answer;
    std::string failure;
  };
  // A service error reports the part of __type after '#' followed by the message. A non-2xx status
  // with no body falls back to "HTTP status <code>".
  const Case cases[] = {
      {"service error",
       json(R"({"__type":"com.amazon.coral.service#UnrecognizedClientException",)"
            R"("message":"The security token included in the request is invalid."})",
            400),
       "Could not authenticate with Amazon ECR: UnrecognizedClientException: The security token included in the "
       "request is invalid."},
      {"bare status", fakes::CloudAnswer{503, {}, ""}, "Could not authenticate with Amazon ECR: HTTP status 503"},
      {"not json", json("<html>"), "Could not authenticate with Amazon ECR: malformed answer: not a JSON object"},
      {"data not a list", json(R"({"authorizationData":{}})"),
       "Could not authenticate with Amazon ECR: malformed answer: authorizationData is not a list"},
      {"token not a string", json(R"({"authorizationData":[{"authorizationToken":5}]})"),
       "Could not authenticate with Amazon ECR: malformed answer: authorizationToken is not a string"},
      {"no data", json("{}"), "Amazon ECR did not return authorization data."},
      {"empty data", json(R"({"authorizationData":[]})"), "Amazon ECR did not return authorization data."},
      {"no token", json(R"({"authorizationData":[{"expiresAt":1.7E9}]})"),
       "Amazon ECR authorization data did not include a token."},
      {"token not base64", json(token("%%%")), "Amazon ECR returned an invalid authorization token."},
      {"token without colon", json(token(base64_encode("AWS"))),
       "Amazon ECR authorization token was not in username:password format."},
      {"token with empty password", json(token(base64_encode("AWS:"))),
       "Amazon ECR authorization token included an empty username or password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ecr_.set_answer(c.answer);
    auto result = call();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.failure);
  }
}

TEST_F(EcrCallTest, UnreachableServiceAndBadRegion) {
  {
    // A port nobody listens on: a closed fake's.
    std::string closed;
    {
      // The inner scope ends before the call, so the fake is destroyed and its port refuses
      // connections.
      fakes::FakeEcr gone("a", "b");
      closed = gone.endpoint();
    }
    use_ecr_endpoint(closed);
    auto result = call();
    ASSERT_FALSE(result.ok());
    // rfind(..., 0) == 0 tests for the prefix only. The text after it comes from the connection
    // failure and is not compared.
    EXPECT_EQ(result.error().message.rfind("Could not authenticate with Amazon ECR: ", 0), 0u);
  }
  // A region that would change the API's host name is refused before any request.
  ::unsetenv("TAVRILO_ECR_ENDPOINT");
  // Without the override, the region becomes part of the API host, so it must be validated.
  settings::reload_for_tests();
  creds_.region = "attacker.test/";
  auto result = call();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "Could not authenticate with Amazon ECR: invalid region name");
  // No request reached ecr_ at any point in this test.
  EXPECT_TRUE(ecr_.requests().empty());
}

}  // namespace
}  // namespace velmora::parts::deploy::registry
