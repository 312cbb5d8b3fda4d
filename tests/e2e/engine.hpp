// The real Docker engine as the end-to-end tests see it: the docker command line for what the
// test does itself, a program image that prints numbered lines, and a local registry that
// wants credentials.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/e2e/device.hpp"

namespace velmora::e2e {

inline constexpr const char* REGISTRY_USER = "robot";
inline constexpr const char* REGISTRY_PASSWORD = "e2e-registry-pw-51c9";

// Runs a shell command; gives its exit status and, when asked, its standard output.
int shell(const std::string& command, std::string* out = nullptr);

// `docker inspect` of a container, or null when there is none.
nlohmann::json inspect_container(const std::string& name);
// Removes the container (forced) if it exists.
void remove_container(const std::string& name);

// The engine makes the bind source of a bundle program's container on the machine when it is
// missing (the device's /opt is private to its namespace): removes it again, and the
// directories above it when they are empty.
void remove_bind_source(const std::string& program_id);

// A program id nobody else on the engine uses ("e2e" + process id + a counter).
std::string unique_program_id();

// An image (local, made once per process) whose command prints "line 1", "line 2", ... every
// 50 ms, for ever. Empty when it could not be made.
const std::string& counter_image();
// The same, about 500 lines a second, each padded to about 1 KiB: enough to fill a
// connection's buffers within seconds.
const std::string& chatty_image();

// A registry on 127.0.0.1 that wants REGISTRY_USER and REGISTRY_PASSWORD, holding the counter
// image as "e2e/counter:1" (and not holding it locally, so a deployment must pull it).
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Why the registry is not usable, or nothing.
  const std::optional<std::string>& unavailable() const { return unavailable_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  static constexpr const char* COUNTER = "e2e/counter:1";

 private:
  std::optional<std::string> unavailable_;
  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velmora::e2e
