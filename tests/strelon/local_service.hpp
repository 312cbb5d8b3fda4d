// The relay tests' local web service (local_service.py) in a child process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace velmora::parts::strelon {

class LocalService {
 public:
  // python3 -u runs unbuffered, so the service's first output line reaches the pipe at once. That
  // line is the port. The parent reads once, up to 31 bytes, and keeps the text before the
  // newline. If the pipe cannot be made or the child exits without writing, base_ stays empty.
  LocalService() {
    const std::string script = std::string(std::getenv("TAVRILO_SOURCE_DIR")) + "/tests/strelon/local_service.py";
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::execlp("python3", "python3", "-u", script.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[32] = {};
    const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    if (n > 0) base_ = "http://127.0.0.1:" + std::string(buf, std::strcspn(buf, "\n"));
  }
  // Only a child that was actually forked is stopped and reaped.
  ~LocalService() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Copying is deleted so only one object ever kills and reaps the child.
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // "http://127.0.0.1:<port>"; empty when the service could not start.
  const std::string& base() const { return base_; }

 private:
  pid_t pid_ = -1;
  std::string base_;
};

}  // namespace velmora::parts::strelon
