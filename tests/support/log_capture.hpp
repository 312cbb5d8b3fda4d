// Captures the agent's log records in tests, in the real record format.
#pragma once

#include <spdlog/common.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::testing {

// While alive, every record goes to memory (formatted exactly as on standard error);
// the previous logger comes back on destruction.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines, without the line feed.
  std::vector<std::string> lines() const;
  // The message part of each line ("LEVEL: message" with the time and the name cut off).
  std::vector<std::string> messages() const;
  // True when some message equals "LEVEL: text", for example contains("WARN: x").
  bool contains(const std::string& level_and_message) const;
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
