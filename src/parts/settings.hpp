// The endpoint settings: every fixed address of the cloud side and the fingerprint key.
// Each has a build-time default (CMake cache variable) and is overridden by an environment
// variable of the same name, read once at the first use.
#pragma once

#include <string>

namespace velmora::parts::settings {

struct Settings {
  std::string cloud_api_base;        // TAVRILO_CLOUD_API_BASE, "https://" and the API host
  std::string command_gateway_base;  // TAVRILO_COMMAND_GATEWAY_BASE, command-link consumer gateway
  std::string broker_consumer_base;  // TAVRILO_BROKER_CONSUMER_BASE
  std::string broker_producer_base;  // TAVRILO_BROKER_PRODUCER_BASE
  std::string update_base;           // TAVRILO_UPDATE_BASE
  std::string docker_hub_address;    // TAVRILO_DOCKER_HUB_ADDRESS
  std::string ecr_endpoint;          // TAVRILO_ECR_ENDPOINT; empty means the regional endpoint
  std::string fingerprint_key;       // TAVRILO_FINGERPRINT_KEY
};

// The settings in force: build defaults overridden by the environment at the first call.
const Settings& get();

// Test-only hook: reads the environment again (tests set variables, then call this).
void reload_for_tests();

}  // namespace velmora::parts::settings
