// The agent's access to the local Docker engine for everything but container creation:
// listing, finding, starting, stopping and removing a program's container, and pulling images.
// A program's container is named after the program id; ids that are not valid container
// names are refused before they reach the engine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "parts/cc/cc_global.hpp"
#include "platform/docker_engine.hpp"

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

struct ProgramStatus {
  // The container's first name without its leading "/".
  std::string name;
  // The engine's state word ("created", "running", "exited"...), possibly empty.
  std::string state;
  // Creation time in seconds since the Unix epoch.
  std::optional<std::int64_t> created;

  bool operator==(const ProgramStatus&) const = default;
};

enum class ContainerLifecycleOutcome { Started, Stopped, AlreadyRunning, AlreadyStopped, NotFound };

// The variant's name, for example "AlreadyRunning".
std::string_view to_string(ContainerLifecycleOutcome outcome);

using platform::DockerError;
using platform::DockerResult;
using platform::DockerStatus;

class DockerManager {
 public:
  explicit DockerManager(platform::DockerEngine engine) : docker(std::move(engine)) {}

  // A manager around a client with the local defaults (DOCKER_HOST or the standard socket,
  // the engine request time-out).
  static DockerResult<DockerManager> connect_with_local_defaults();

  platform::DockerEngine docker;

  // Every container, stopped ones included, keyed by first name; the engine's first wins.
  boost::asio::awaitable<DockerResult<std::map<std::string, ProgramStatus>>> list_containers();
  // The summary whose names hold exactly "/" + name.
  boost::asio::awaitable<DockerResult<std::optional<platform::ContainerSummary>>> find_container_by_name(
      std::string name);
  boost::asio::awaitable<DockerResult<ContainerLifecycleOutcome>> start_container(
      std::string name, cc::SharedProgramLogsFlag program_logs_up_to_date);
  boost::asio::awaitable<DockerResult<ContainerLifecycleOutcome>> stop_container(
      std::string name, cc::SharedProgramLogsFlag program_logs_up_to_date);
  // Forced removal after the mandatory pause; a missing container is a success.
  boost::asio::awaitable<DockerStatus> remove_container(std::string name,
                                                        cc::SharedProgramLogsFlag program_logs_up_to_date);

  // Pulls registry_prefix + image_name with {username, password, serveraddress} credentials.
  boost::asio::awaitable<DockerStatus> pull_image(std::string image_name, std::string registry_prefix,
                                                  std::string username, std::string password);
  boost::asio::awaitable<DockerStatus> pull_image_reference_anonymously(std::string reference);
  // Without credentials the anonymous pull; with them the raw authenticated pull.
  boost::asio::awaitable<DockerStatus> pull_image_reference(std::string reference,
                                                            std::optional<RegistryCredentials> credentials);
};

namespace docker {

using StringMap = std::map<std::string, std::string>;

// The raw pull: one HTTP/1.1 request written on the engine's socket with the credentials in
// X-Registry-Auth, the whole reply read and handed to handle_pull_response().
boost::asio::awaitable<DockerStatus> pull_image_reference_with_registry_auth(std::string reference,
                                                                             RegistryCredentials credentials);

// URL-safe padded Base64 of the compact JSON of the present fields (keys in byte order); "auth"
// only when username or password is absent. Fails on texts that are not valid UTF-8.
DockerResult<std::string> registry_auth_header(const RegistryCredentials& credentials);

// The map with key added when value is present.
StringMap insert_string(StringMap map, std::string_view key, const std::optional<std::string>& value);

// Parses the engine's whole reply to the raw pull and logs its outcome.
DockerStatus handle_pull_response(std::string_view reference, std::string_view reply);

// Decodes a chunked body (chunk extensions and trailers ignored).
DockerResult<std::string> decode_chunked_response(std::string_view body);

// The exact request bytes of the raw pull.
std::string build_pull_request(std::string_view api_version, std::string_view reference,
                               std::string_view registry_auth);

// The reference as the engine must be given it: a name without a tag or a digest gets
// ":latest", as the docker command line does (the engine would otherwise pull every tag of
// the name). The tag is looked for after the last "/", so a registry's port is no tag.
std::string with_default_tag(std::string_view reference);

// Bytes read as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace docker

}  // namespace velmora::parts::deploy
