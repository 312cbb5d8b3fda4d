// Credentials for Azure Container Registry: a service principal's client id and secret.
#pragma once

#include "parts/deploy/registry/registry.hpp"

namespace velmora::parts::deploy::registry::azure {

platform::Result<RegistryCredentials> credentials(const manifest::ExternalContainerImageSource& source);

}  // namespace velmora::parts::deploy::registry::azure
