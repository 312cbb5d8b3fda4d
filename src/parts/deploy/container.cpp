/*
 * Runs the last step of a deployment and builds the engine request bodies it needs.
 * create_and_start_container checks the program id, builds the creation body from the manifest's
 * environment, the caller's image, command, labels and host config, and creates, then starts, the
 * container named after the program. After a start it sends the deployed marker line on a detached
 * task, waits a settle pause, clears the shared program-logs flag under its lock, and then reports
 * "Done." and the completed build. The report helpers discard the outcome of the cloud calls, so a
 * failed report never ends the step.
 */
#include "parts/deploy/container.hpp"

// g++ 12 reports a false new/delete mismatch on some coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "channel_manager/manager.hpp"
#include "parts/api/add_build_log.hpp"
#include "parts/cc/program_logs.hpp"
#include "parts/durations.hpp"
#include "parts/program_id.hpp"
#include "platform/detached.hpp"
#include "platform/rfc3339.hpp"
#include "platform/timing.hpp"

namespace velmora::parts::deploy::container {

namespace asio = boost::asio;

namespace {

// Arguments reach the cloud calls as named locals: g++ 12 destroys temporaries that live in a
// co_await expression twice.
asio::awaitable<void> report(const std::string& build_id, std::string_view message, bool failed) {
  std::string id = build_id;
  std::string text(message);
  auto sent = co_await api::add_build_log::add_log_to_build_deployment(std::move(id), std::move(text), failed);
  (void)sent;  // a failed report never changes the course of the deployment
}

asio::awaitable<void> report_completed(const std::string& build_id) {
  std::string id = build_id;
  auto sent = co_await api::add_build_log::mark_build_deployment_as_completed(std::move(id));
  (void)sent;
}

}  // namespace

// "Binds" is only set when binds are given; with none the host config carries no such key at all.
nlohmann::json build_host_config(std::optional<std::vector<std::string>> binds) {
  nlohmann::json host = nlohmann::json::object();
  if (binds) host["Binds"] = std::move(*binds);
  host["NetworkMode"] = "host";
  host["RestartPolicy"] = {{"Name", "always"}, {"MaximumRetryCount", 0}};
  host["Privileged"] = true;
  return host;
}

// Absent URL and icon become the text "none" and visibility becomes "true" or "false", so all four
// labels are always present; with no icon, "tvx.app.appIcon" is "none".
Labels build_container_labels(const manifest::DeploymentManifest& manifest) {
  const auto& access = manifest.accessibility;
  return Labels{
      {LABEL_IS_VISIBLE, access.is_visible_on_device_app_screen ? "true" : "false"},
      {LABEL_APP_URL, access.device_screen_app_url.value_or("none")},
      {LABEL_APP_ICON, access.app_icon.value_or("none")},
      {LABEL_APP_NAME, manifest.program.name},
  };
}

// One entry per variable in the map's iteration order; key "PORT" with value "8080" gives
// "PORT=8080".
std::vector<std::string> build_environment(const manifest::DeploymentManifest& manifest) {
  std::vector<std::string> env;
  env.reserve(manifest.program.environment_variables.size());
  for (const auto& [key, value] : manifest.program.environment_variables) env.push_back(key + "=" + value);
  return env;
}

nlohmann::json build_create_body(const std::string& image, const std::vector<std::string>& env,
                                 const std::optional<std::vector<std::string>>& cmd, const Labels& labels,
                                 const nlohmann::json& host_config) {
  nlohmann::json body = nlohmann::json::object();
  body["Image"] = image;
  // Env and Cmd are left out when empty or absent, so the image's own command stays in force
  // unless a command is given.
  if (!env.empty()) body["Env"] = env;
  if (cmd) body["Cmd"] = *cmd;
  body["Labels"] = labels;
  body["HostConfig"] = host_config;
  return body;
}

std::string deployed_marker_line(const std::string& rfc3339_time, const std::string& build_id) {
  return rfc3339_time + " ########### Deployment ID " + build_id + " Deployed #############";
}

asio::awaitable<void> send_deployed_marker(std::string program_id, std::string line,
                                           SharedChannelManager channel_manager) {
  auto sent = co_await cc::program_logs::send_log(std::move(program_id), std::move(line), std::move(channel_manager));
  // A failed send is only logged at debug level; the detached task ends either way.
  if (sent) spdlog::debug("Error while sending log: {}", sent->debug());
}

asio::awaitable<bool> create_and_start_container(DockerManager& docker_manager,
                                                 const manifest::DeploymentManifest& manifest, std::string image,
                                                 nlohmann::json host_config, Labels labels,
                                                 std::optional<std::vector<std::string>> cmd,
                                                 SharedChannelManager channel_manager,
                                                 cc::SharedProgramLogsFlag program_logs_up_to_date) {
  const std::string& program_id = manifest.program.id;
  const std::string& build_id = manifest.build_id;

  // Built before the id check only so that the count can be logged.
  const std::vector<std::string> env = build_environment(manifest);
  spdlog::info("Applying {} runtime environment variable(s) for program {}.", env.size(),
               program_id::printable(program_id));

  // The id names the container in the engine's request paths.
  if (!program_id::check(program_id, "creating its container")) {
    co_await report(build_id, INVALID_PROGRAM_ID_LINE, true);
    co_return false;
  }

  // Created from the same reference the flows pulled: a name alone means its "latest".
  nlohmann::json body = build_create_body(docker::with_default_tag(image), env, cmd, labels, host_config);
  // A fresh copy of the id for each call, because each call takes its name by move.
  std::string name = program_id;
  auto created = co_await docker_manager.docker.create_container(std::move(name), std::move(body));
  // A creation failure is only logged; the build gets no failed report from here.
  if (!created) {
    spdlog::error("Failed to create container: {}", created.error().display());
    co_return false;
  }

  const std::string starting = "Starting container " + created->id + " on device.";
  co_await report(build_id, starting, false);

  name = program_id;
  auto started = co_await docker_manager.docker.start_container(std::move(name));
  // Returns true even though the start failed: the container exists, and the build gets neither
  // "Done." nor the completed report.
  if (!started) {
    spdlog::error("Failed to start container: {}", started.error().display());
    co_return true;
  }
  spdlog::info("Container started successfully.");

  // The marker goes out on its own task so that a slow log channel does not hold up the settle
  // pause or the reports.
  const auto executor = co_await asio::this_coro::executor;
  std::string marker = deployed_marker_line(
      platform::rfc3339::format(platform::rfc3339::UtcTime::now(), platform::rfc3339::Fraction::Nanos), build_id);
  asio::co_spawn(executor, send_deployed_marker(program_id, std::move(marker), channel_manager),
                 platform::detached_logged("deployment marker"));

  asio::steady_timer settle(executor, platform::timing::scaled(durations::CONTAINER_START_SETTLE_PAUSE));
  co_await settle.async_wait(asio::use_awaitable);

  {
    // The lock is held only in this block, so it is released before the reports are awaited.
    auto flag = co_await program_logs_up_to_date->lock();
    *flag = false;
  }

  // "Done." is sent before the build is marked completed.
  co_await report(build_id, "Done.", false);
  co_await report_completed(build_id);
  co_return true;
}

}  // namespace velmora::parts::deploy::container
