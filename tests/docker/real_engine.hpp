// Access to the real Docker engine for integration tests: makes sure it runs (starting it
// through scripts/start-services.sh when needed) and gives the reason when it cannot.
#pragma once

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/unix_http.hpp"
#include "tests/docker/run_coro.hpp"

namespace velmora::testing {

// The test image, made by scripts/start-services.sh from busybox-static.
inline constexpr const char* kTestImage = "tavrilo-test/busybox:latest";

// Runs a shell command and gives its exit status.
inline int shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

namespace detail {
inline std::optional<std::string> probe_engine() {
  platform::unix_http::Options o{"/var/run/docker.sock", std::chrono::seconds(10)};
  platform::unix_http::Request ping{"GET", "/_ping", {}, {}};
  auto pong = run_coro(platform::unix_http::send(o, ping));
  if (!pong.ok()) return "the Docker engine does not answer on /var/run/docker.sock: " + pong.error().message;
  platform::unix_http::Request image{"GET", std::string("/images/") + kTestImage + "/json", {}, {}};
  auto found = run_coro(platform::unix_http::send(o, image));
  if (!found.ok() || found->status != 200) return std::string("the test image ") + kTestImage + " is missing";
  return std::nullopt;
}
}  // namespace detail

// Nothing when the engine answers and holds the test image; otherwise why not.
inline std::optional<std::string> real_engine_unavailable() {
  static std::once_flag once;
  static std::optional<std::string> reason;
  std::call_once(once, [] {
    reason = detail::probe_engine();
    if (!reason) return;
    const char* src = std::getenv("TAVRILO_SOURCE_DIR");
    if (!src) return;
    shell(std::string("bash '") + src + "/scripts/start-services.sh' >&2");
    reason = detail::probe_engine();
  });
  return reason;
}

}  // namespace velmora::testing
