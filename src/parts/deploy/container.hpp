// The last step of every deployment: the program's new container (named after the program id,
// carrying the app labels the local web server reads), its start, the deployment marker line in
// the program's log channel, the reset of the log tailing and the build's final report.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "parts/cc/cc_global.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/manifest.hpp"
#include "platform/async_mutex.hpp"

namespace velmora::channel_manager {
class ChannelManager;
}

namespace velmora::parts::deploy::container {

using SharedChannelManager = platform::Shared<channel_manager::ChannelManager>;

// Label keys read by the local web server's app list.
inline constexpr const char* LABEL_APP_NAME = "tvx.app.appName";
inline constexpr const char* LABEL_APP_URL = "tvx.app.appUrl";
inline constexpr const char* LABEL_APP_ICON = "tvx.app.appIcon";
inline constexpr const char* LABEL_IS_VISIBLE = "tvx.app.isVisible";

using Labels = std::map<std::string, std::string>;

// The failed build-log line of a deployment whose program id is not a valid container name.
inline constexpr const char* INVALID_PROGRAM_ID_LINE = "Deployment failed. Invalid program id.";

// The engine's HostConfig: the binds when given, host networking, restart always, privileged.
nlohmann::json build_host_config(std::optional<std::vector<std::string>> binds);

// The four app labels of the manifest's program and accessibility.
Labels build_container_labels(const manifest::DeploymentManifest& manifest);

// "KEY=value" per environment variable of the program.
std::vector<std::string> build_environment(const manifest::DeploymentManifest& manifest);

// The engine's container-creation body.
nlohmann::json build_create_body(const std::string& image, const std::vector<std::string>& env,
                                 const std::optional<std::vector<std::string>>& cmd, const Labels& labels,
                                 const nlohmann::json& host_config);

// "<time> ########### Deployment ID <build id> Deployed #############".
std::string deployed_marker_line(const std::string& rfc3339_time, const std::string& build_id);

// Creates the program's container from `image`, starts it, sends the marker line on a detached
// task, clears the program-logs flag after a pause and reports "Done." and the completed build.
// Failures are logged and end the step early; the caller learns only whether the container was
// made (a refused start leaves it made).
boost::asio::awaitable<bool> create_and_start_container(DockerManager& docker_manager,
                                                        const manifest::DeploymentManifest& manifest, std::string image,
                                                        nlohmann::json host_config, Labels labels,
                                                        std::optional<std::vector<std::string>> cmd,
                                                        SharedChannelManager channel_manager,
                                                        cc::SharedProgramLogsFlag program_logs_up_to_date);

// Body of the detached marker task: sends the line over the program's log channel.
boost::asio::awaitable<void> send_deployed_marker(std::string program_id, std::string line,
                                                  SharedChannelManager channel_manager);

}  // namespace velmora::parts::deploy::container
