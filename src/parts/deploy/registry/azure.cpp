/*
 * Builds Azure Container Registry pull credentials from the image source's client id and secret,
 * with the registry host as server address; fails when the credentials record is absent or
 * require_string refuses either field.
 */
#include "parts/deploy/registry/azure.hpp"

namespace velmora::parts::deploy::registry::azure {

platform::Result<RegistryCredentials> credentials(const manifest::ExternalContainerImageSource& source) {
  if (!source.credentials) {
    return platform::Error{"imageSource.credentials is required for Azure Container Registry."};
  }
  auto client_id = require_string(source.credentials->client_id, "imageSource.credentials.clientId");
  if (!client_id) return client_id.error();
  auto client_secret = require_string(source.credentials->client_secret, "imageSource.credentials.clientSecret");
  if (!client_secret) return client_secret.error();

  RegistryCredentials result;
  result.username = std::move(*client_id);
  result.password = std::move(*client_secret);
  result.serveraddress = source.registry_host;
  return result;
}

}  // namespace velmora::parts::deploy::registry::azure
