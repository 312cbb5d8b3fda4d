// Registry credentials for external images: the provider dispatch and the helpers the
// providers share. Nothing here logs; failures are texts that the deployment reports.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "parts/deploy/docker.hpp"
#include "parts/manifest.hpp"
#include "platform/result.hpp"

namespace velmora::parts::deploy::registry {

// Nothing (pull anonymously), the credentials to pull with, or a failure text (Error::message).
using CredentialsResult = platform::Result<std::optional<RegistryCredentials>>;

// Dispatches on the exact provider text: "docker-hub" and "custom" to the docker-compatible
// registries, "amazon-ecr" and "azure-container-registry" to theirs; any other provider fails
// with "Unsupported external container image provider '{}'.".
boost::asio::awaitable<CredentialsResult> external_image_credentials(
    const manifest::ExternalContainerImageSource& source);

// The value when present and not empty, otherwise the failure "<key path> is required.".
platform::Result<std::string> require_string(const std::optional<std::string>& value, std::string_view key_path);

// Standard padded Base64 of "user:secret", the registry "auth" value.
std::string docker_auth_value(std::string_view user, std::string_view secret);

}  // namespace velmora::parts::deploy::registry
