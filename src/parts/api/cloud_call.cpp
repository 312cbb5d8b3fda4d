/*
 * Sends authenticated requests to the cloud. authenticated_call turns a freshly loaded
 * configuration into credential headers and sends one request. notify_relay_changes_completed is
 * one such POST with no body, and its answer is only logged.
 */
#include "parts/api/cloud_call.hpp"

#include <spdlog/spdlog.h>

#include "parts/api/agent_api.hpp"
#include "parts/config.hpp"
#include "parts/errors.hpp"
#include "parts/settings.hpp"

namespace velmora::parts::api {

boost::asio::awaitable<platform::Result<platform::HttpResponse>> authenticated_call(std::string method,
                                                                                    std::string path,
                                                                                    std::string body) {
  // The configuration is loaded anew on each call; nothing is cached between requests.
  auto headers = authenticated_headers(config::AgentConfig::load());
  if (!headers) {
    spdlog::error("Could not call the cloud ({} {}): {}", method, path, headers.error().message);
    co_return headers.error();
  }
  const platform::HttpClient client;
  platform::HttpRequest request;
  request.headers = std::move(headers).value();
  request.method = std::move(method);
  request.url = settings::get().cloud_api_base + path;
  request.body = std::move(body);
  co_return co_await client.send(std::move(request));
}

boost::asio::awaitable<void> notify_relay_changes_completed() {
  auto answer = co_await authenticated_call("POST", "/agent/authenticated/relays/notify-associated-relay-changes-are-completed");
  // A transport failure returns quietly, since authenticated_call logs only configuration
  // failures.
  if (!answer) co_return;
  if (answer->status == 200) {
    spdlog::info("Informed cloud that the latest relay configuration requests have been met.");
  } else {
    spdlog::error("{}", errors::report(errors::ErrorCode::UnknownAuthenticationError));
  }
}

}  // namespace velmora::parts::api
