/*
 * Routes an external image source to its provider's credential code by the exact provider text,
 * and holds two helpers the providers share: a check that a required setting is present and not
 * empty, and the Base64 registry "auth" value. Only the ECR call is awaited; the docker-compatible
 * and Azure calls return their result directly.
 */
#include "parts/deploy/registry/registry.hpp"

#include "parts/deploy/registry/azure.hpp"
#include "parts/deploy/registry/docker_compatible.hpp"
#include "parts/deploy/registry/ecr.hpp"
#include "platform/encoding.hpp"

namespace velmora::parts::deploy::registry {

boost::asio::awaitable<CredentialsResult> external_image_credentials(
    const manifest::ExternalContainerImageSource& source) {
  if (source.provider == "docker-hub" || source.provider == "custom") {
    co_return docker_compatible::credentials(source);
  }
  if (source.provider == "amazon-ecr") {
    auto result = co_await ecr::credentials(source);
    if (!result) co_return result.error();
    // Wrapping the value in an optional means this provider never yields the anonymous case; its
    // errors pass through unchanged.
    co_return std::optional<RegistryCredentials>(std::move(result).value());
  }
  if (source.provider == "azure-container-registry") {
    auto result = azure::credentials(source);
    if (!result) co_return result.error();
    co_return std::optional<RegistryCredentials>(std::move(result).value());
  }
  co_return platform::Error{"Unsupported external container image provider '" + source.provider + "'."};
}

platform::Result<std::string> require_string(const std::optional<std::string>& value, std::string_view key_path) {
  // An empty string fails like an absent one.
  if (value && !value->empty()) return *value;
  return platform::Error{std::string(key_path) + " is required."};
}

std::string docker_auth_value(std::string_view user, std::string_view secret) {
  std::string plain;
  plain.reserve(user.size() + 1 + secret.size());
  plain.append(user).append(":").append(secret);
  return platform::encoding::base64_encode(plain);
}

}  // namespace velmora::parts::deploy::registry
