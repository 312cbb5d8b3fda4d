// Credentials for Docker Hub and any other docker-compatible registry.
#pragma once

#include "parts/deploy/registry/registry.hpp"

namespace velmora::parts::deploy::registry::docker_compatible {

// Nothing without a credentials record (anonymous pull); otherwise username and accessToken
// are required and become the credentials, with the public Docker Hub address as server for
// "docker-hub" and the registry host for every other provider.
CredentialsResult credentials(const manifest::ExternalContainerImageSource& source);

}  // namespace velmora::parts::deploy::registry::docker_compatible
