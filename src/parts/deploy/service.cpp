#include "parts/deploy/service.hpp"

// g++ 12 reports a false new/delete mismatch on some coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <utility>

#include "channel_manager/manager.hpp"
#include "parts/api/add_build_log.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/registry/registry.hpp"
#include "parts/program_id.hpp"
#include "platform/blocking.hpp"

namespace velmora::parts::deploy::service {

namespace asio = boost::asio;

namespace {

// Sends one build-log line; its outcome never changes the course of the deployment. Arguments
// reach the cloud call as named locals: g++ 12 destroys temporaries that live in a co_await
// expression twice, so callers pass only references and views.
asio::awaitable<void> build_log(const manifest::DeploymentManifest& manifest, std::string_view message, bool failed) {
  std::string id = manifest.build_id;
  std::string text(message);
  auto sent = co_await api::add_build_log::add_log_to_build_deployment(std::move(id), std::move(text), failed);
  (void)sent;
}

// The forced removal of the program's old container; its failure is logged there. True when
// the container is gone.
asio::awaitable<bool> remove_old_container(DockerManager& docker, const manifest::DeploymentManifest& manifest,
                                           const cc::SharedProgramLogsFlag& program_logs_up_to_date) {
  std::string id = manifest.program.id;
  cc::SharedProgramLogsFlag flag = program_logs_up_to_date;
  auto removed = co_await docker.remove_container(std::move(id), std::move(flag));
  co_return removed.ok();
}

// The program id names the container, the bundle directory and the bind mount: an id that is
// not a valid container name ends the flow before any of them is touched.
asio::awaitable<bool> program_id_refused(const manifest::DeploymentManifest& manifest) {
  if (program_id::check(manifest.program.id, "deployment")) co_return false;
  co_await build_log(manifest, container::INVALID_PROGRAM_ID_LINE, true);
  co_return true;
}

template <typename T>
asio::awaitable<void> store_into(asio::awaitable<T> operation, std::optional<T>& out) {
  out.emplace(co_await std::move(operation));
}

using Staged = platform::Result<std::shared_ptr<StagedBundle>>;

// Runs the bundle download and the image pull side by side on one strand and waits for both;
// neither is cancelled when the other fails.
asio::awaitable<std::pair<Staged, DockerStatus>> bundle_and_pull(const ZipManager& zip, DockerManager& docker,
                                                                 const manifest::DeploymentManifest& m,
                                                                 const std::string& prefix) {
  const auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  std::optional<Staged> bundled;
  std::optional<DockerStatus> pulled;
  auto bundle = store_into(zip.download_and_extract_zip(m.program.id, *m.program.bundle_url), bundled);
  auto pull =
      store_into(docker.pull_image(m.program.image_name, prefix, m.registry->username, m.registry->password), pulled);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(strand, std::move(bundle), asio::deferred),
                                                       asio::co_spawn(strand, std::move(pull), asio::deferred));
  auto [order, bundle_failure, pull_failure] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (bundle_failure) std::rethrow_exception(bundle_failure);
  if (pull_failure) std::rethrow_exception(pull_failure);
  co_return std::pair<Staged, DockerStatus>(std::move(*bundled), std::move(*pulled));
}

// Lets go of a staged bundle: what it holds beside the program's directory is removed, on the
// blocking pool.
asio::awaitable<void> drop(std::shared_ptr<StagedBundle>& staged) {
  co_await platform::run_blocking([&] { staged.reset(); });
}

}  // namespace

DockerResult<DeploymentService> DeploymentService::create() {
  auto docker = DockerManager::connect_with_local_defaults();
  if (!docker) return docker.error();
  return DeploymentService(std::move(docker).value(), ZipManager());
}

asio::awaitable<void> DeploymentService::deploy(const manifest::DeploymentManifest& manifest,
                                                SharedChannelManager channel_manager,
                                                cc::SharedProgramLogsFlag program_logs_up_to_date) {
  const api::AgentApi agent_api{config::AgentConfig::load(), {}};
  auto programs = co_await agent_api.get_device_programs();
  if (!programs) {
    spdlog::error("Could not get device programs.");
    co_return;
  }

  // The name comes from the cloud: one that cannot be stored is refused and the deployment
  // goes on. The rewrite flushes the file to disk: off the event loop.
  const std::string& device_name = manifest.device_name;
  const auto stored = co_await platform::run_blocking([&]() -> platform::Status {
    const auto config = config::AgentConfig::load();
    if (!config) return config.error();
    return config->set_device_name(device_name);
  });
  if (!stored) {
    spdlog::error("Refused the device name {}: {}",
                  nlohmann::json(device_name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  stored.error().message);
  }

  bool hard_realtime = false;
  for (const auto& program : programs->programs) {
    if (program.id == manifest.program.id) hard_realtime = program.hard_realtime;
  }

  spdlog::info("Accessibility set: {}", manifest.accessibility.is_visible_on_device_app_screen ? "true" : "false");

  spdlog::info("Fetching new program channels.");
  {
    // A copy shares the manager's grant client and channel map, so the refresh works through it
    // with the lock free: the log tailing and the marker task use the manager while the grants
    // are fetched and new channels open.
    auto refresh = co_await channel_manager::copy_of(channel_manager);
    cc::SharedProgramLogsFlag flag = program_logs_up_to_date;
    auto updated = co_await refresh.update_managed_channels(std::move(flag));
    if (updated) {
      spdlog::error("Unable to update managed channels: {}", updated->debug());
      co_return;
    }
  }

  spdlog::info("Starting to process deployment manifest");
  const std::string received =
      "Received deployment request. Agent version is " + std::string(constants::AGENT_VERSION) + ".";
  co_await build_log(manifest, received, false);

  if (manifest.is_external_image()) {
    co_await deploy_external_container_image(manifest, std::move(channel_manager), std::move(program_logs_up_to_date));
  } else {
    co_await deploy_user_defined_program(manifest, hard_realtime, std::move(channel_manager),
                                         std::move(program_logs_up_to_date));
  }
}

asio::awaitable<void> DeploymentService::deploy_user_defined_program(
    const manifest::DeploymentManifest& manifest, bool hard_realtime, SharedChannelManager channel_manager,
    cc::SharedProgramLogsFlag program_logs_up_to_date) {
  if (!manifest.registry) {
    co_await build_log(manifest, "Deployment failed. Legacy deployment manifest did not include registry details.",
                       true);
    co_return;
  }
  if (!manifest.program.bundle_url) {
    co_await build_log(manifest, "Deployment failed. Legacy deployment manifest did not include a bundle URL.", true);
    co_return;
  }
  if (co_await program_id_refused(manifest)) co_return;

  const std::string prefix = ZipManager::ensure_trailing_slash(manifest.registry->host);
  co_await build_log(
      manifest, "Pulling down image from Tavrilo's servers. This may take some time depending on their size.", false);

  // The program's directory stays as it is until the new program can go in: the bundle is
  // unpacked beside it, and swapped in only once the image is here and the old container gone.
  auto [bundled, pulled] = co_await bundle_and_pull(zip_manager, docker_manager, manifest, prefix);
  if (!bundled) {
    co_await build_log(manifest, "Deployment failed. Could not perform un-bundle step successfully.", true);
    co_return;
  }
  std::shared_ptr<StagedBundle> staged = std::move(bundled).value();
  if (!pulled) {
    co_await drop(staged);
    co_await build_log(manifest, "Deployment failed. Could not perform image pull step successfully.", true);
    co_return;
  }

  co_await build_log(manifest, "Stopping existing program, if required.", false);
  // A container that is still there keeps its bind mount on the old directory: the new files
  // would not reach it, and a new container could not be made beside it.
  if (!co_await remove_old_container(docker_manager, manifest, program_logs_up_to_date)) {
    co_await drop(staged);
    co_await build_log(manifest, "Deployment failed. Could not remove the existing program.", true);
    co_return;
  }
  const auto swapped = co_await platform::run_blocking([&] { return staged->swap_in(); });
  if (!swapped) {
    spdlog::error("Failed to put the new bundle in place for program {}: {}", manifest.program.id,
                  swapped.error().message);
    co_await drop(staged);
    co_await build_log(manifest, "Deployment failed. Could not perform un-bundle step successfully.", true);
    co_return;
  }

  const std::string bind = zip_manager.get_program_base_path() + manifest.program.id + BUNDLE_MOUNT_SUFFIX;
  spdlog::info("Setting bind path to {}", bind);

  std::optional<std::vector<std::string>> cmd;
  if (hard_realtime) {
    spdlog::info("Hard realtime enabled.");
    cmd = HARD_REALTIME_COMMAND;
  }

  std::string image = prefix + manifest.program.image_name;
  nlohmann::json host_config = container::build_host_config(std::vector<std::string>{bind});
  container::Labels labels = container::build_container_labels(manifest);
  const bool created = co_await container::create_and_start_container(
      docker_manager, manifest, std::move(image), std::move(host_config), std::move(labels), std::move(cmd),
      std::move(channel_manager), std::move(program_logs_up_to_date));
  // Without a container of the new program, its files do not stay either.
  if (!created) {
    const auto back = co_await platform::run_blocking([&] { return staged->swap_back(); });
    if (!back) {
      spdlog::error("Failed to put the old directory of program {} back: {}", manifest.program.id,
                    back.error().message);
    }
  }
  co_await drop(staged);
}

asio::awaitable<void> DeploymentService::deploy_external_container_image(
    const manifest::DeploymentManifest& manifest, SharedChannelManager channel_manager,
    cc::SharedProgramLogsFlag program_logs_up_to_date) {
  if (!manifest.image_source) {
    co_await build_log(
        manifest, "Deployment failed. External container image manifest did not include image source details.", true);
    co_return;
  }
  if (co_await program_id_refused(manifest)) co_return;
  const auto& source = *manifest.image_source;

  auto credentials = co_await registry::external_image_credentials(source);
  if (!credentials) {
    const std::string& text = credentials.error().message;
    spdlog::error("{}", text);
    const std::string line = "Deployment failed. " + text;
    co_await build_log(manifest, line, true);
    co_return;
  }

  const std::string pulling =
      "Pulling external container image " + source.image_reference + ". This may take some time depending on its size.";
  co_await build_log(manifest, pulling, false);
  std::string reference = source.image_reference;
  std::optional<RegistryCredentials> pull_credentials = std::move(credentials).value();
  auto pulled = co_await docker_manager.pull_image_reference(std::move(reference), std::move(pull_credentials));
  if (!pulled) {
    co_await build_log(manifest, "Deployment failed. Could not perform external image pull step successfully.", true);
    co_return;
  }

  co_await build_log(manifest, "Stopping existing program, if required.", false);
  // Nothing on the disk depends on it here: a failed removal is followed by a creation attempt.
  (void)co_await remove_old_container(docker_manager, manifest, program_logs_up_to_date);

  std::string image = source.image_reference;
  nlohmann::json host_config = container::build_host_config(std::nullopt);
  container::Labels labels = container::build_container_labels(manifest);
  std::optional<std::vector<std::string>> no_command;
  co_await container::create_and_start_container(docker_manager, manifest, std::move(image), std::move(host_config),
                                                 std::move(labels), std::move(no_command), std::move(channel_manager),
                                                 std::move(program_logs_up_to_date));
}

}  // namespace velmora::parts::deploy::service

namespace velmora::parts::cc {

boost::asio::awaitable<void> handle_deployment_advise_message(nlohmann::json data,
                                                              deploy::service::SharedChannelManager channel_manager,
                                                              SharedProgramLogsFlag program_logs_up_to_date) {
  auto read = manifest::DeploymentManifest::from_json(data);
  if (!read) {
    spdlog::error("Got an advisory to start deployment but could not deserialize the request.");
    co_return;
  }
  spdlog::info("Parsing manifest as part of advisory to start deployment.");
  auto service = deploy::service::DeploymentService::create();
  if (!service) {
    spdlog::error("Could not connect to the Docker engine for the deployment: {}", service.error().display());
    co_return;
  }
  const manifest::DeploymentManifest manifest = std::move(read).value();
  co_await service->deploy(manifest, std::move(channel_manager), std::move(program_logs_up_to_date));
}

}  // namespace velmora::parts::cc
