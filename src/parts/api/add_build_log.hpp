// Build-log and build-status reports of a deployment to the cloud.
//
// Each call loads the configuration and uses a client of its own. A call that gets no answer
// returns the transport error unlogged; callers ignore the result. A refused call is logged at
// error level and still counts as done.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/result.hpp"

namespace velmora::parts::api::add_build_log {

// Sends "[Agent] " + message as an "info" line, or an "error" line when `failed` is set; a
// failed line that the cloud accepted also marks the build failed.
boost::asio::awaitable<platform::Status> add_log_to_build_deployment(std::string build_id, std::string message,
                                                                     bool failed);

boost::asio::awaitable<platform::Status> mark_build_deployment_as_failed(std::string build_id);
boost::asio::awaitable<platform::Status> mark_build_deployment_as_completed(std::string build_id);

}  // namespace velmora::parts::api::add_build_log
