/*
 * Rethrows the finished task's stored exception only to read it, then logs its what() text, or an
 * unknown-type note, with the task's name.
 */
#include "platform/detached.hpp"

#include <spdlog/spdlog.h>

namespace velmora::platform {

void log_task_exception(const std::string& name, std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    spdlog::error("Task '{}' ended with an exception: {}", name, e.what());
  } catch (...) {
    spdlog::error("Task '{}' ended with an exception of unknown type", name);
  }
}

}  // namespace velmora::platform
