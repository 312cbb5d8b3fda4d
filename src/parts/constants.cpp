/*
 * Maps the LOG_FILTER_LEVEL environment variable to an spdlog level, read once per process.
 */
#include "parts/constants.hpp"

#include <cstdlib>
#include <cstring>

namespace velmora::parts::constants {

spdlog::level::level_enum parse_log_filter_level(const char* value) {
  if (value == nullptr) return spdlog::level::info;
  const std::string_view v(value);
  if (v == "error") return spdlog::level::err;
  if (v == "warn") return spdlog::level::warn;
  if (v == "info") return spdlog::level::info;
  if (v == "debug") return spdlog::level::debug;
  if (v == "trace") return spdlog::level::trace;
  // Matching is exact and case-sensitive: "WARN" gives info.
  return spdlog::level::info;
}

spdlog::level::level_enum LOG_FILTER_LEVEL() {
  // Read on the first call only; later environment changes are ignored.
  static const spdlog::level::level_enum level = parse_log_filter_level(std::getenv("LOG_FILTER_LEVEL"));
  return level;
}

}  // namespace velmora::parts::constants
