// The agent's logger: one line per record on standard error,
// "<UTC time, whole seconds>Z [Tavrilo Agent] LEVEL: message".
//
// Logging never waits for standard error: records go to a bounded queue, and a thread of the
// logger's own writes them out. When standard error stalls (a journal that does not keep up,
// a full pipe) and the queue is full, the oldest records are dropped. The logger's flush()
// waits until every record logged before it has been written (or, when standard error takes
// nothing, for LOG_FLUSH_LIMIT at most): the exits do it, so the last line before an exit (a
// fatal error's) is not lost.
#pragma once

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <memory>

namespace velmora::parts::logging {

// Records the queue holds before the oldest ones are dropped.
inline constexpr std::size_t QUEUE_RECORDS = 8192;

// Installs the process-wide logger on standard error with the given level.
void install(spdlog::level::level_enum level);

// The same on another descriptor and with another queue size (tests).
void install_on_descriptor(int fd, spdlog::level::level_enum level, std::size_t queue_records);

// Installs the logger with the record format on another sink, written to at once (tests capture
// lines this way).
void install_with_sink(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level);

}  // namespace velmora::parts::logging
