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

}  // namespace velmora::parts::durations
