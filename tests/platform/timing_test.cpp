#include "platform/timing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace velmora::platform::timing {
namespace {

using namespace std::chrono_literals;

// Restores the production factor and the environment's slowdown however a test ends; runs
// without a slowdown (the arm64 run sets one).
struct ScaleGuard {
  ScaleGuard() {
    if (const char* v = std::getenv(kSlowdown)) saved = v;
    ::unsetenv(kSlowdown);
  }
  ~ScaleGuard() {
    if (saved) {
      ::setenv(kSlowdown, saved->c_str(), 1);
    } else {
      ::unsetenv(kSlowdown);
    }
    set_scale_for_tests(1.0);
  }
  static constexpr const char* kSlowdown = "TAVRILO_TEST_TIME_FACTOR";
  std::optional<std::string> saved;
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

// Slow environments (tests under an emulator) lengthen the scales tests install, never past
// the real durations and never the production factor.
TEST(Timing, SlowdownFromTheEnvironmentLengthensTestScales) {
  ScaleGuard guard;
  struct Case {
    const char* slowdown;  // nullptr: unset
    double installed;
    double in_force;
  };
  const Case cases[] = {
      {nullptr, 0.01, 0.01}, {"10", 0.01, 0.1}, {"10", 0.5, 1.0},   {"10", 1.0, 1.0},
      {"2.5", 0.1, 0.25},    {"0.5", 0.01, 0.01}, {"fast", 0.01, 0.01}, {"", 0.01, 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.slowdown ? c.slowdown : "unset") + " x " + std::to_string(c.installed));
    if (c.slowdown) {
      ::setenv(ScaleGuard::kSlowdown, c.slowdown, 1);
    } else {
      ::unsetenv(ScaleGuard::kSlowdown);
    }
    set_scale_for_tests(c.installed);
    EXPECT_DOUBLE_EQ(scale(), c.in_force);
  }
}

}  // namespace
}  // namespace velmora::platform::timing
