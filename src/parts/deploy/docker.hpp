// The agent's access to the local Docker engine for everything but container creation:
// listing, finding, starting, stopping and removing a program's container, and pulling images.
#pragma once

#include <optional>
#include <string>

namespace velmora::parts::deploy {

// The engine's registry authentication object. A field is either absent or present; a present
// field may be the empty text.
struct RegistryCredentials {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> auth;
  std::optional<std::string> email;
  std::optional<std::string> serveraddress;
  std::optional<std::string> identitytoken;
  std::optional<std::string> registrytoken;

  bool operator==(const RegistryCredentials&) const = default;
};

}  // namespace velmora::parts::deploy
