/*
 * Maps an image source's optional username and access token onto registry credentials: no record
 * means an empty optional for an anonymous pull, a record needs both fields, and the server
 * address depends on the provider.
 */
#include "parts/deploy/registry/docker_compatible.hpp"

#include "parts/settings.hpp"

namespace velmora::parts::deploy::registry::docker_compatible {

CredentialsResult credentials(const manifest::ExternalContainerImageSource& source) {
  // An empty optional, not an error, so the caller pulls anonymously.
  if (!source.credentials) return std::optional<RegistryCredentials>();
  const auto& given = *source.credentials;
  auto username = require_string(given.username, "imageSource.credentials.username");
  if (!username) return username.error();
  auto access_token = require_string(given.access_token, "imageSource.credentials.accessToken");
  if (!access_token) return access_token.error();

  RegistryCredentials result;
  // The auth value is computed before the moves below, which take the strings out of username and
  // access_token.
  result.auth = docker_auth_value(*username, *access_token);
  result.username = std::move(*username);
  result.password = std::move(*access_token);
  // Only the provider "docker-hub" swaps the source's registry host for the configured Docker Hub
  // address.
  result.serveraddress = source.provider == "docker-hub" ? settings::get().docker_hub_address : source.registry_host;
  return std::optional<RegistryCredentials>(std::move(result));
}

}  // namespace velmora::parts::deploy::registry::docker_compatible
