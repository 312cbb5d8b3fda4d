// The agent with every fixed duration scaled by the factor in TAVRILO_TIME_SCALE (for
// example 0.05: an hour of the agent's life in three minutes), for the soak benchmark and the
// end-to-end tests. Linked with the agent's own main.cpp; this file only installs the factor
// before main runs, and with TAVRILO_LOOP_LAG_FILE set, a probe of the event loop's lateness
// whose own thread appends what it saw to that file (tests/support/loop_lag.hpp).
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <string>

#include "app.hpp"
#include "platform/timing.hpp"
#include "tests/support/loop_lag.hpp"

namespace {

[[maybe_unused]] const bool scale_installed = [] {
  const char* text = std::getenv("TAVRILO_TIME_SCALE");
  const double factor = text ? std::strtod(text, nullptr) : 0.0;
  if (factor > 0.0) velmora::platform::timing::set_scale_for_tests(factor);
  return true;
}();

[[maybe_unused]] const bool loop_probe_installed = [] {
  const char* file = std::getenv("TAVRILO_LOOP_LAG_FILE");
  if (file == nullptr || *file == '\0') return false;
  velmora::runtime_hook() = [path = std::string(file)](boost::asio::io_context& loop) {
    // Lives as long as the process, like the loop.
    auto* probe = new velmora::testing::LoopLagProbe(loop.get_executor());
    probe->report_to(path);
  };
  return true;
}();

}  // namespace
