// The program overview: for every program assigned to the device, whether its container
// exists here and in which state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <string>
#include <vector>

#include "parts/api/records.hpp"
#include "parts/deploy/docker.hpp"

namespace velmora::parts::cc {

// Builds and sends one report; the outcome is only logged.
boost::asio::awaitable<void> handle_request_program_overview_message();

namespace program_state {

// The report body {"programs":[{"id","name","state","createdAt"}...]} in the order of the
// device-program list; a program without a container is "not-deployed" with a null time.
std::string build_program_overview(const std::vector<api::DeviceProgram>& programs,
                                   const std::map<std::string, deploy::ProgramStatus>& containers);

// Lists the containers, fetches the device programs and sends the report (nothing is sent
// when either is missing or the device has no program).
boost::asio::awaitable<void> send_local_program_state_to_cloud();

// POST "/agent/authenticated/programs/report-status".
boost::asio::awaitable<void> push_local_programs_state_to_cloud(std::string body);

}  // namespace program_state

}  // namespace velmora::parts::cc
