/*
 * Reads the device's routing table by running "ip --json route list" under a timeout, rejects a
 * failed run or non-UTF-8 output, parses the text with read_routes and copies each route into a
 * LocalState entry in output order. The public get_local_state wraps that reader and adds only an
 * error log line.
 */
#include "parts/api/get_local_state.hpp"

#include <spdlog/spdlog.h>

#include "parts/durations.hpp"
#include "parts/system_info.hpp"
#include "platform/process.hpp"
#include "platform/timing.hpp"

namespace velmora::parts::api::get_local_state {

namespace {

platform::Result<LocalState> read_local_state() {
  auto run = platform::run_command("ip", {"--json", "route", "list"},
                                   platform::ProcessOptions::with_table_timeout(durations::IP_COMMAND_TIMEOUT));
  if (!run) return platform::Error{"could not run ip: " + run.error().message};
  // A run that did not succeed was either ended by a signal or exited non-zero; the same exit_code
  // field is printed in both messages.
  if (!run->success()) {
    return platform::Error{(run->signaled ? "ip was ended by signal " : "ip exited with status ") +
                           std::to_string(run->exit_code)};
  }
  // Checked before parsing, so bad bytes are reported as such rather than as a JSON error.
  if (!system_info::is_valid_utf8(run->out)) return platform::Error{"ip printed text that is not UTF-8"};
  auto routes = read_routes(run->out);
  if (!routes) return platform::Error{"ip printed no readable route list: " + routes.error().message};
  LocalState state;
  state.local_route_table.reserve(routes->size());
  for (auto& r : *routes) {
    // Fields are renamed here (dst to destination, dev to device), and the gateway stays optional;
    // the parsed routes are moved from and not read again.
    state.local_route_table.push_back(LocalStateRouteEntry{std::move(r.dst), std::move(r.gateway), std::move(r.dev)});
  }
  return state;
}

}  // namespace

platform::Result<LocalState> get_local_state() {
  auto state = read_local_state();
  // Only a failure is logged; the result goes back to the caller unchanged either way.
  if (!state) spdlog::error("Could not get the local state: {}", state.error().message);
  return state;
}

}  // namespace velmora::parts::api::get_local_state
