// The device's routing table as the local-state record, from "ip --json route list".
#pragma once

#include "parts/api/records.hpp"
#include "platform/result.hpp"

namespace velmora::parts::api::get_local_state {

// Runs "ip --json route list" and gives one entry per route, in output order. Fails (logged at
// error level) when the command cannot be started, exits non-zero, or prints something that
// is not UTF-8 JSON list of routes with "dst" and "dev".
platform::Result<LocalState> get_local_state();

}  // namespace velmora::parts::api::get_local_state
