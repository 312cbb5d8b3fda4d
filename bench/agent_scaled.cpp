// The agent with every fixed duration scaled by the factor in TAVRILO_TIME_SCALE (for
// example 0.05: an hour of the agent's life in three minutes), for the soak benchmark. Linked
// with the agent's own main.cpp; this file only installs the factor before main runs.
#include <cstdlib>

#include "platform/timing.hpp"

namespace {

[[maybe_unused]] const bool scale_installed = [] {
  const char* text = std::getenv("TAVRILO_TIME_SCALE");
  const double factor = text ? std::strtod(text, nullptr) : 0.0;
  if (factor > 0.0) velmora::platform::timing::set_scale_for_tests(factor);
  return true;
}();

}  // namespace
