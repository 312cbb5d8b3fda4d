/*
 * Builds a JSON report that pairs each program assigned to the device with the state and creation
 * time of its local container, then posts it to the cloud. send_local_program_state_to_cloud runs
 * the whole path. It connects to Docker and lists the containers first, then fetches the
 * device-program list, formats the body with build_program_overview and hands it to
 * push_local_programs_state_to_cloud. Any failure along the way ends the run with a log line and
 * nothing sent.
 */
#include "parts/cc/program_state.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "parts/api/agent_api.hpp"
#include "parts/api/cloud_call.hpp"
#include "parts/errors.hpp"
#include "parts/system_info.hpp"

namespace velmora::parts::cc {

namespace asio = boost::asio;

namespace program_state {

std::string build_program_overview(const std::vector<api::DeviceProgram>& programs,
                                   const std::map<std::string, deploy::ProgramStatus>& containers) {
  // ordered_json keeps insertion order, so every entry serialises its keys as id, name, state,
  // createdAt.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : programs) {
    nlohmann::ordered_json entry;
    entry["id"] = p.id;
    entry["name"] = p.name;
    // The container map is keyed by program id. For example, with programs "a" and "b" and only
    // "a" in the map, "b" becomes "not-deployed" with a null createdAt.
    const auto found = containers.find(p.id);
    if (found == containers.end()) {
      entry["state"] = "not-deployed";
      entry["createdAt"] = nullptr;
    } else {
      entry["state"] = found->second.state;
      // An unknown creation time is written as JSON null, not left out, so every entry carries the
      // same four keys.
      entry["createdAt"] = found->second.created ? nlohmann::ordered_json(*found->second.created) : nullptr;
    }
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json body;
  body["programs"] = std::move(list);
  return body.dump();
}

asio::awaitable<void> push_local_programs_state_to_cloud(std::string body) {
  auto answer = co_await api::authenticated_call("POST", "/agent/authenticated/programs/report-status", std::move(body));
  // Only an answer with a status other than 200 is logged. When no answer comes back at all, the
  // call returns without a log line here.
  if (!answer || answer->status == 200) co_return;
  spdlog::error("{} - {}. {}", errors::code_text(errors::ErrorCode::LocalStateNotificationFailed),
                errors::message(errors::ErrorCode::LocalStateNotificationFailed),
                system_info::utf8_lossy(answer->body));
}

asio::awaitable<void> send_local_program_state_to_cloud() {
  auto manager = deploy::DockerManager::connect_with_local_defaults();
  if (!manager) {
    spdlog::error("Could not connect to the Docker engine for the program overview: {}", manager.error().display());
    co_return;
  }
  auto containers = co_await manager->list_containers();
  if (!containers) {
    spdlog::error("Could not list the containers for the program overview: {}", containers.error().display());
    co_return;
  }

  std::optional<api::GetDeviceProgramsResponse> programs;
  {
    // The inner block limits agent_api to the fetch, so the client and its loaded configuration
    // are gone before the report is built and posted.
    const api::AgentApi agent_api{config::AgentConfig::load(), platform::HttpClient()};
    programs = co_await agent_api.get_device_programs();
  }
  if (!programs) {
    spdlog::error("Could not get remote state, so didn't check local program state.");
    co_return;
  }
  // A device with no assigned programs posts nothing, not even an empty list.
  if (programs->programs.empty()) co_return;
  std::string body = build_program_overview(programs->programs, *containers);
  co_await push_local_programs_state_to_cloud(std::move(body));
}

}  // namespace program_state

asio::awaitable<void> handle_request_program_overview_message() {
  co_await program_state::send_local_program_state_to_cloud();
}

}  // namespace velmora::parts::cc
