// Compiled-in constants and the log level worked out from LOG_FILTER_LEVEL.
#pragma once

#include <spdlog/common.h>

#include <string_view>

namespace velmora::parts::constants {

inline constexpr std::string_view AGENT_VERSION = "1.0.24";

// Exactly "error", "warn", "info", "debug" or "trace" give that level; anything else
// (including no value at all) gives info.
spdlog::level::level_enum parse_log_filter_level(const char* value);

// The global log level from the environment variable LOG_FILTER_LEVEL, read once.
spdlog::level::level_enum LOG_FILTER_LEVEL();

}  // namespace velmora::parts::constants
