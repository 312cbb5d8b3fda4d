// The agent's logger: one line per record on standard error,
// "<UTC time, whole seconds>Z [Tavrilo Agent] LEVEL: message".
#pragma once

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include <memory>

namespace velmora::parts::logging {

// Installs the process-wide logger on standard error with the given level.
void install(spdlog::level::level_enum level);

// Installs the logger with the record format on another sink (tests capture lines this way).
void install_with_sink(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level);

}  // namespace velmora::parts::logging
