#include "platform/timing.hpp"

#include <atomic>

namespace velmora::platform::timing {

namespace {
std::atomic<double> g_scale{1.0};
}

double scale() { return g_scale.load(std::memory_order_relaxed); }

void set_scale_for_tests(double factor) { g_scale.store(factor, std::memory_order_relaxed); }

}  // namespace velmora::platform::timing
