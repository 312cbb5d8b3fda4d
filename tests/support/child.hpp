// Runs a piece of a test in a forked child, for what must happen in another process (a
// different user, a resource limit, a death) while the test keeps its own state to check
// afterwards. Unlike a re-executed death test, the child sees the test's files as they are.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>

namespace velmora::testing {

// The user id of "nobody", for cases that root's rights would hide.
inline constexpr uid_t kNobody = 65534;

// Runs `body` in a child process (first switching to `user` when the test runs as root) and
// gives its wait status; the child's exit status is what `body` returns.
inline int run_in_child(const std::function<int()>& body, std::optional<uid_t> user = std::nullopt) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (user && ::geteuid() == 0 && (::setgid(*user) != 0 || ::setuid(*user) != 0)) std::_Exit(125);
    std::_Exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace velmora::testing
