// Time scaling for tests: every fixed duration of the agent goes through scaled(), so a test
// can run the 60 s back-off cap or an 8 s pause in milliseconds while keeping order and ratios.
#pragma once

#include <chrono>

namespace velmora::platform::timing {

// Factor applied to every scaled duration; 1.0 in production.
double scale();

// Test-only hook: installs a factor (for instance 0.01). Not for production code.
void set_scale_for_tests(double factor);

template <typename Rep, typename Period>
std::chrono::nanoseconds scaled(std::chrono::duration<Rep, Period> d) {
  const double s = scale();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  if (s == 1.0) return ns;
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(static_cast<double>(ns.count()) * s));
}

}  // namespace velmora::platform::timing
