// Completion handler for tasks that nobody awaits. `asio::detached` drops an exception that
// ends such a task without a trace; this handler logs it, with the task's name, so a task that
// dies (a reader, a keep-alive, one relayed request) leaves an error line behind.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace velmora::platform {

// Logs "Task '<name>' ended with an exception: <what>" at error level. Never throws: it runs
// on the io_context, where a throwing completion handler would end the event loop.
void log_task_exception(const std::string& name, std::exception_ptr error) noexcept;

class LogTaskFailure {
 public:
  explicit LogTaskFailure(std::string name) : name_(std::move(name)) {}

  // The task's result, if any, is dropped.
  template <typename... Result>
  void operator()(std::exception_ptr error, Result&&...) const noexcept {
    if (error) log_task_exception(name_, error);
  }

 private:
  std::string name_;
};

// Use as `co_spawn(executor, task(), platform::detached_logged("name"))`.
inline LogTaskFailure detached_logged(std::string name) { return LogTaskFailure(std::move(name)); }

}  // namespace velmora::platform
