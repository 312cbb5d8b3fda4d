#include "platform/timing.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace velmora::platform::timing {
namespace {

using namespace std::chrono_literals;

// Restores the production factor however a test ends.
struct ScaleGuard {
  ~ScaleGuard() { set_scale_for_tests(1.0); }
};

TEST(Timing, ScaledKeepsDurationsInProductionAndShrinksThemInTests) {
  ScaleGuard guard;
  EXPECT_EQ(scaled(60s), 60s);
  EXPECT_EQ(scaled(5ms), 5ms);

  set_scale_for_tests(0.01);
  struct Case {
    std::chrono::nanoseconds in;
    std::chrono::nanoseconds out;
  };
  const Case cases[] = {{60s, 600ms}, {8s, 80ms}, {2s, 20ms}, {5ms, 50us}, {1ns, 0ns}};
  for (const auto& c : cases) EXPECT_EQ(scaled(c.in), c.out) << c.in.count();
  // Ratios survive scaling: a doubling back-off still doubles.
  EXPECT_EQ(scaled(2s) * 2, scaled(4s));
  // Durations of any unit are accepted.
  EXPECT_EQ(scaled(std::chrono::minutes(1)), 600ms);
}

}  // namespace
}  // namespace velmora::platform::timing
