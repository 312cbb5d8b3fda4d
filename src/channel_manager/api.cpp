/*
 * Implements the channel-grant client: one authenticated GET to the cloud, whose 2xx body is
 * parsed into grants. Every transport, parse or status failure is logged at error level and
 * becomes an empty optional. The constructor copies the base URL from the settings and the id and
 * secret from the configuration, so each request reuses those strings without reading the
 * configuration again.
 */
#include "channel_manager/api.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "parts/durations.hpp"
#include "parts/settings.hpp"
#include "platform/timing.hpp"

namespace velmora::channel_manager {

namespace {

// The status as "<code> <reason phrase>", the way the grant failure line shows it.
std::string status_line(int status) {
  // Searched linearly; a code missing from this table, such as 418, gives "418 <unknown status
  // code>".
  static const std::pair<int, const char*> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace

ChannelApiClient::ChannelApiClient(const parts::config::AgentConfig& config)
    : base_url(parts::settings::get().cloud_api_base),
      agent_id(config.get_agent_id()),
      agent_secret(config.get_agent_secret()) {}

std::shared_ptr<ChannelApiClient> ChannelApiClient::create(parts::config::AgentConfig config) {
  return std::make_shared<ChannelApiClient>(config);
}

boost::asio::awaitable<std::optional<std::vector<ChannelGrant>>> ChannelApiClient::get_channel_grants() {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = base_url + "/agent/authenticated/web-socket-channels";
  request.headers = {
      {"Accept", "application/json"},
      {"Agent-ID", agent_id},
      {"Agent-Secret", agent_secret},
  };
  // Bounded by the grant timeout, passed through the same scaling as the channel manager's other
  // durations.
  request.timeout = platform::timing::scaled(parts::durations::CHANNEL_GRANT_TIMEOUT);
  auto response = co_await client.send(std::move(request));
  if (!response) {
    spdlog::error("Failed to send request: {}", response.error().message);
    co_return std::nullopt;
  }
  // Any 2xx counts as success, but a body that fails to parse is still a failure: a 200 with
  // malformed JSON gives nothing rather than an empty list.
  if (response->status >= 200 && response->status <= 299) {
    auto grants = parse_channel_grants(response->body);
    if (!grants) {
      spdlog::error("Failed to deserialize response: {}", grants.error().message);
      co_return std::nullopt;
    }
    co_return std::move(grants).value();
  }
  // For example, a 503 is logged as "503 Service Unavailable", followed by the raw body.
  spdlog::error("Get channel grants API call failed with status {}: Response body: {}", status_line(response->status),
                response->body);
  co_return std::nullopt;
}

}  // namespace velmora::channel_manager
