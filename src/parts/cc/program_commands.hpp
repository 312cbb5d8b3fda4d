// The cloud's requests to start, stop and remove a program's container.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "parts/cc/cc_global.hpp"
#include "platform/json_record.hpp"

namespace velmora::parts::cc::program_control {

// {"programId": string}: the program, which is also its container's name.
struct StartProgramMessage {
  std::string program_id;
  static constexpr std::string_view json_name = "StartProgramMessage";
  static StartProgramMessage read_json(platform::json::Fields& f);
};
// The same shape, for stopping and removing.
struct StopProgramMessage {
  std::string program_id;
  static constexpr std::string_view json_name = "StopProgramMessage";
  static StopProgramMessage read_json(platform::json::Fields& f);
};

// Each reads "data", makes its own engine client and acts; the outcome is only logged.
boost::asio::awaitable<void> handle_start_program_message(nlohmann::json data,
                                                          SharedProgramLogsFlag program_logs_up_to_date);
boost::asio::awaitable<void> handle_stop_program_message(nlohmann::json data,
                                                         SharedProgramLogsFlag program_logs_up_to_date);
boost::asio::awaitable<void> handle_remove_program_message(nlohmann::json data,
                                                           SharedProgramLogsFlag program_logs_up_to_date);

}  // namespace velmora::parts::cc::program_control
