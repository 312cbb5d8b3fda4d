// The deployment of one program ("deploy:advise"): device preparation (device name, program
// channels), the image (bundle flow: registry pull beside a bundle download; external flow: any
// registry's image), the replacement of the program's container, and the build-log lines that
// report each step to the cloud.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "parts/cc/cc_global.hpp"
#include "parts/deploy/bundle.hpp"
#include "parts/deploy/container.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/manifest.hpp"

namespace velmora::parts::deploy::service {

using container::SharedChannelManager;

// The command the bundle flow runs when the program is hard realtime.
inline const std::vector<std::string> HARD_REALTIME_COMMAND = {"chrt", "-r", "99", "python", "-u", "./init.py"};

// Where a program's bundle directory is mounted inside its container.
inline constexpr const char* BUNDLE_MOUNT_SUFFIX = ":/usr/src/app:rw";

class DeploymentService {
 public:
  DeploymentService(DockerManager docker, ZipManager zip)
      : docker_manager(std::move(docker)), zip_manager(std::move(zip)) {}

  // A service around the local engine (DOCKER_HOST or the standard socket) and the production
  // programs directory.
  static DockerResult<DeploymentService> create();

  DockerManager docker_manager;
  ZipManager zip_manager;

  // The whole deployment: device programs, device name, channel refresh, then one flow.
  boost::asio::awaitable<void> deploy(const manifest::DeploymentManifest& manifest,
                                      SharedChannelManager channel_manager,
                                      cc::SharedProgramLogsFlag program_logs_up_to_date);

  // Registry pull and bundle download side by side; the bundle, unpacked beside the program's
  // directory, is swapped in once the image is pulled and the old container is gone (and back
  // out when the new container cannot be made), then mounted into the container.
  boost::asio::awaitable<void> deploy_user_defined_program(const manifest::DeploymentManifest& manifest,
                                                           bool hard_realtime, SharedChannelManager channel_manager,
                                                           cc::SharedProgramLogsFlag program_logs_up_to_date);

  // Any registry's image, pulled with the provider's credentials.
  boost::asio::awaitable<void> deploy_external_container_image(const manifest::DeploymentManifest& manifest,
                                                               SharedChannelManager channel_manager,
                                                               cc::SharedProgramLogsFlag program_logs_up_to_date);
};

}  // namespace velmora::parts::deploy::service

namespace velmora::parts::cc {

// The handler of "deploy:advise": reads `data` as a manifest and deploys it.
boost::asio::awaitable<void> handle_deployment_advise_message(nlohmann::json data,
                                                              deploy::service::SharedChannelManager channel_manager,
                                                              SharedProgramLogsFlag program_logs_up_to_date);

}  // namespace velmora::parts::cc
