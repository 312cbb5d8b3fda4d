// Linked into every test program: makes the source and build directories known to tests
// through the environment (TAVRILO_SOURCE_DIR, TAVRILO_BUILD_DIR), unless already set, and
// keeps the machine's own shell start-up files away from the shells that tests start.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// The remote shell is a login shell with HOME=/root, so on a developer's or CI machine it runs
// root's own start-up files. Those may do slow or lock-taking work (a version manager that
// rehashes under a lock file, for instance) that a test which ends its shells within
// milliseconds leaves half done, stalling every later login shell. Test programs therefore run
// in a private mount namespace where those files read as empty; the shells still run
// /etc/profile. Without the rights for it (not root, or no namespaces) nothing changes.
void hide_root_shell_startup_files() {
  if (::geteuid() != 0) return;
  if (::unshare(CLONE_NEWNS) != 0) return;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  for (const char* name : {".bash_profile", ".bash_login", ".profile", ".bashrc", ".bash_logout"}) {
    const std::string path = std::string("/root/") + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ::mount("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr);
  }
}

struct TestEnvironment {
  TestEnvironment() {
    ::setenv("TAVRILO_SOURCE_DIR", TAVRILO_SOURCE_DIR_PATH, 0);
    ::setenv("TAVRILO_BUILD_DIR", TAVRILO_BUILD_DIR_PATH, 0);
    hide_root_shell_startup_files();
  }
} const test_environment;

}  // namespace
