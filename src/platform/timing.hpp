// Time scaling for tests: every fixed duration of the agent goes through scaled(), so a test
// can run the 60 s back-off cap or an 8 s pause in milliseconds while keeping order and ratios.
#pragma once

#include <chrono>

namespace velmora::platform::timing {

// Factor applied to every scaled duration; 1.0 in production.
double scale();

// How many times slower than native the tests run: TAVRILO_TEST_TIME_FACTOR, or 1 when that is
// unset or not a number of at least 1. Under an emulator (the arm64 tests under qemu) a scaled
// time-out of a few milliseconds is over before a TLS handshake is; test support lengthens its
// bounded waits by this factor.
double test_slowdown();

// Test-only hook: installs a factor (for instance 0.01). Not for production code. A factor
// below 1 is multiplied by test_slowdown(), up to 1.
void set_scale_for_tests(double factor);

template <typename Rep, typename Period>
std::chrono::nanoseconds scaled(std::chrono::duration<Rep, Period> d) {
  const double s = scale();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  if (s == 1.0) return ns;
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(static_cast<double>(ns.count()) * s));
}

}  // namespace velmora::platform::timing
