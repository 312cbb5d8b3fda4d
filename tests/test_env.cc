// Linked into every test program: makes the source and build directories known to tests
// through the environment (TAVRILO_SOURCE_DIR, TAVRILO_BUILD_DIR), unless already set.
#include <cstdlib>

namespace {
struct TestEnvironment {
  TestEnvironment() {
    ::setenv("TAVRILO_SOURCE_DIR", TAVRILO_SOURCE_DIR_PATH, 0);
    ::setenv("TAVRILO_BUILD_DIR", TAVRILO_BUILD_DIR_PATH, 0);
  }
} const test_environment;
}  // namespace
