// Every fixed duration of the agent, in one table. Code uses them through
// platform::timing::scaled(), so tests can run them scaled down.
#pragma once

#include <chrono>

namespace velmora::parts::durations {

using namespace std::chrono_literals;

// Cloud REST client
inline constexpr auto CLOUD_REQUEST_TIMEOUT = 30s;

// Docker engine client
inline constexpr auto DOCKER_REQUEST_TIMEOUT = 120s;

// Docker manager
// The pause between clearing the program-logs flag and removing a program's container.
inline constexpr auto CONTAINER_REMOVAL_PAUSE = 8s;

// Registry credentials
// The whole GetAuthorizationToken exchange with Amazon ECR; a hung call would hold up the
// deployment (and with it the command reader).
inline constexpr auto ECR_REQUEST_TIMEOUT = 30s;

// WireGuard cloud link
// The interface stays down this long before the new configuration is written.
inline constexpr auto WIREGUARD_RESTART_PAUSE = 5s;

}  // namespace velmora::parts::durations
