/*
 * Builds the settings from the environment on the first call to get(). Each variable falls back to
 * its build default when unset. The settings are kept behind a mutex-guarded pointer, which
 * reload_for_tests replaces with a fresh read.
 */
#include "parts/settings.hpp"

#include <cstdlib>
#include <mutex>

#include "settings_defaults.hpp"

namespace velmora::parts::settings {

namespace {

std::string from_env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty gives the empty string, not the default.
  return v != nullptr ? std::string(v) : std::string(fallback);
}

Settings read_environment() {
  Settings s;
  s.cloud_api_base = from_env("TAVRILO_CLOUD_API_BASE", defaults::CLOUD_API_BASE);
  s.command_gateway_base = from_env("TAVRILO_COMMAND_GATEWAY_BASE", defaults::COMMAND_GATEWAY_BASE);
  s.broker_consumer_base = from_env("TAVRILO_BROKER_CONSUMER_BASE", defaults::BROKER_CONSUMER_BASE);
  s.broker_producer_base = from_env("TAVRILO_BROKER_PRODUCER_BASE", defaults::BROKER_PRODUCER_BASE);
  s.update_base = from_env("TAVRILO_UPDATE_BASE", defaults::UPDATE_BASE);
  s.docker_hub_address = from_env("TAVRILO_DOCKER_HUB_ADDRESS", defaults::DOCKER_HUB_ADDRESS);
  s.ecr_endpoint = from_env("TAVRILO_ECR_ENDPOINT", defaults::ECR_ENDPOINT);
  s.fingerprint_key = from_env("TAVRILO_FINGERPRINT_KEY", defaults::FINGERPRINT_KEY);
  return s;
}

// The settings live on the heap and are never deleted, so a reference returned by get() stays
// valid through reloads and at exit.
std::mutex g_mutex;
Settings* g_settings = nullptr;

}  // namespace

const Settings& get() {
  std::lock_guard lk(g_mutex);
  // Holding the mutex makes concurrent first callers read the environment only once.
  if (g_settings == nullptr) g_settings = new Settings(read_environment());
  return *g_settings;
}

void reload_for_tests() {
  std::lock_guard lk(g_mutex);
  // The old object is kept alive: references handed out earlier stay valid.
  g_settings = new Settings(read_environment());
}

}  // namespace velmora::parts::settings
