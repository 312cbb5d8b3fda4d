/*
 * Reports a deployment's build progress to the cloud. add_log_to_build_deployment posts one tagged
 * log line and, when the cloud accepts a failed line, goes on to mark_build_deployment_as_failed.
 * Both status marks share set_status, and differ only in the endpoint and the word they log.
 */
#include "parts/api/add_build_log.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "parts/api/cloud_call.hpp"
#include "parts/api/records.hpp"
#include "parts/system_info.hpp"

namespace velmora::parts::api::add_build_log {

namespace {

// Takes the build id by value, so the coroutine frame owns it. path and what must outlive each
// suspension, which holds for the string literals its two callers pass.
boost::asio::awaitable<platform::Status> set_status(std::string build_id, const char* path, const char* what) {
  // Locals rather than temporaries across co_await (GCC mishandles the latter).
  std::string body = to_json(BuildStatusChangeRequest{std::move(build_id)});
  auto answer = co_await authenticated_call("POST", path, std::move(body));
  if (!answer) co_return answer.error();
  if (answer->status == 200) {
    spdlog::info("Informed cloud of build deployment {}.", what);
  } else {
    spdlog::error("Could not inform cloud of build deployment {}; {:03}, {}.", what, answer->status,
                  system_info::utf8_lossy(answer->body));
  }
  co_return platform::ok_status();
}

}  // namespace

boost::asio::awaitable<platform::Status> add_log_to_build_deployment(std::string build_id, std::string message,
                                                                     bool failed) {
  // build_id is copied, not moved, into the body because a failed line still needs it for the
  // status mark below.
  std::string body = to_json(BuildLogRequest{build_id, failed ? "error" : "info", "[Agent] " + message});
  auto answer = co_await authenticated_call("POST", "/agent/authenticated/builds/add-log", std::move(body));
  if (!answer) co_return answer.error();
  // A refusal returns before the failure mark, so a build whose error line was rejected is not
  // marked failed.
  if (answer->status != 200) {
    spdlog::error("Could not inform cloud of build log message; {:03}, {}: {}", answer->status,
                  system_info::utf8_lossy(answer->body), message);
    co_return platform::ok_status();
  }
  spdlog::info("Informed cloud of build log message: {}", message);
  if (failed) {
    auto marked = co_await mark_build_deployment_as_failed(std::move(build_id));
    (void)marked;  // its outcome is logged there; the line itself was delivered
  }
  co_return platform::ok_status();
}

boost::asio::awaitable<platform::Status> mark_build_deployment_as_failed(std::string build_id) {
  return set_status(std::move(build_id), "/agent/authenticated/builds/set-status/failed", "failure");
}

boost::asio::awaitable<platform::Status> mark_build_deployment_as_completed(std::string build_id) {
  return set_status(std::move(build_id), "/agent/authenticated/builds/set-status/completed", "completion");
}

}  // namespace velmora::parts::api::add_build_log
