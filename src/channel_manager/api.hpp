// The channel-grant client: asks the cloud which program channels the device may open.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "channel_manager/api_response.hpp"
#include "channel_manager/manager.hpp"
#include "parts/config.hpp"
#include "platform/http_client.hpp"

namespace velmora::channel_manager {

class ChannelApiClient final : public ChannelApiProvider {
 public:
  // Reads the agent id and secret once (the configuration's failures end the process as
  // everywhere else) and makes the one HTTPS client used for every grant request.
  explicit ChannelApiClient(const parts::config::AgentConfig& config);
  static std::shared_ptr<ChannelApiClient> create(parts::config::AgentConfig config);

  // GET <base>/agent/authenticated/web-socket-channels. Nothing on any failure (logged at
  // error level); nothing is cached between calls.
  boost::asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override;

  std::string base_url;
  std::string agent_id;
  std::string agent_secret;
  platform::HttpClient client;
};

}  // namespace velmora::channel_manager
