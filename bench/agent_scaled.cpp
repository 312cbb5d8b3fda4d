// The agent with every fixed duration scaled by the factor in TAVRILO_TIME_SCALE (for
// example 0.05: an hour of the agent's life in three minutes), for the soak benchmark and the
// end-to-end tests. Linked with the agent's own main.cpp; this file only installs the factor
// before main runs, and with TAVRILO_LOOP_LAG_FILE set, a probe of the event loop's lateness
// whose own thread appends what it saw to that file (tests/support/loop_lag.hpp). With
// TAVRILO_SWAP_KILL_AT set to a point of a bundle's swap (parts/deploy/bundle.hpp), the agent
// kills itself there; TAVRILO_SWAP_WITHOUT_EXCHANGE makes the swap take its two renames.
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdlib>
#include <string>

#include "app.hpp"
#include "parts/deploy/bundle.hpp"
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

[[maybe_unused]] const bool swap_hooks_installed = [] {
  const char* kill_at = std::getenv("TAVRILO_SWAP_KILL_AT");
  const char* without_exchange = std::getenv("TAVRILO_SWAP_WITHOUT_EXCHANGE");
  std::string point = kill_at ? kill_at : "";
  const bool renames = without_exchange != nullptr && *without_exchange != '\0';
  if (point.empty() && !renames) return false;
  auto at_point = [point = std::move(point)](std::string_view at) {
    if (at == point) ::raise(SIGKILL);
  };
  velmora::parts::deploy::set_swap_hooks_for_tests({at_point, renames});
  return true;
}();

}  // namespace
