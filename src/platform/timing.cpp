#include "platform/timing.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace velmora::platform::timing {

namespace {
std::atomic<double> g_scale{1.0};
}  // namespace

double test_slowdown() {
  const char* text = std::getenv("TAVRILO_TEST_TIME_FACTOR");
  if (text == nullptr) return 1.0;
  char* end = nullptr;
  const double factor = std::strtod(text, &end);
  return end != text && *end == '\0' && factor >= 1.0 ? factor : 1.0;
}

double scale() { return g_scale.load(std::memory_order_relaxed); }

// A slowed scale never exceeds the real durations, and the production factor stays 1.
void set_scale_for_tests(double factor) {
  g_scale.store(factor >= 1.0 ? factor : std::min(1.0, factor * test_slowdown()), std::memory_order_relaxed);
}

}  // namespace velmora::platform::timing
