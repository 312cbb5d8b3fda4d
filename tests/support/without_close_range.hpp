// Runs a piece of a test in a forked child whose kernel seems to lack close_range(): the call
// fails there with ENOSYS, as on kernels before 5.9. Code that closes descriptors for its own
// children must then take its other way.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace velmora::testing {

namespace detail {

#if defined(__x86_64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// Makes close_range() fail with ENOSYS for this thread and everything it starts from now on.
inline bool refuse_close_range() {
#if defined(__x86_64__) || defined(__aarch64__)
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return false;
  // Only a filter that takes effect counts (an emulator may accept it and apply it to itself).
  return ::syscall(SYS_close_range, ~0U, ~0U, 0) != 0 && errno == ENOSYS;
#else
  return false;
#endif
}

}  // namespace detail

// Runs `body` in a forked child without close_range() and gives the text it returned (or why the
// child failed); nothing when no child can be set up so here (no seccomp filters, as under an
// emulator).
inline std::optional<std::string> in_child_without_close_range(const std::function<std::string()>& body) {
  constexpr int kNoFilter = 77;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (!detail::refuse_close_range()) std::_Exit(kNoFilter);
    const std::string text = body();
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
      if (n <= 0) std::_Exit(1);
      done += static_cast<std::size_t>(n);
    }
    std::_Exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoFilter) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child failed (wait status " + std::to_string(status) + ")";
  return text;
}

}  // namespace velmora::testing
