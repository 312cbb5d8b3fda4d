// The JSON records of the cloud REST calls: the answers the agent reads (login grants, device
// programs, errors) and the bodies it writes (build log, build status, local state).
//
// Answers are read strictly (platform/json_record.hpp): unknown keys are ignored; an optional
// key may be absent or null; a required key that is absent, a field given twice or any value of
// the wrong type makes the answer unreadable.
// Written bodies are compact JSON with the keys in the order of the fields below.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_record.hpp"
#include "platform/result.hpp"

namespace velmora::parts::api {

// Grant for the command-and-control link: the broker topic and its token.
struct CommandAndControlChannelResponse {
  std::string channel;
  std::string token;

  static constexpr std::string_view json_name = "CommandAndControlChannelResponse";
  static CommandAndControlChannelResponse read_json(platform::json::Fields& f);
};

struct StrelonTunnelResponse {
  std::string consumer_token;
  std::string producer_token;

  static constexpr std::string_view json_name = "StrelonTunnelResponse";
  static StrelonTunnelResponse read_json(platform::json::Fields& f);
};

struct TerminalTunnelResponse {
  std::optional<std::string> requests_channel;
  std::string requests_token;
  std::optional<std::string> responses_channel;
  std::string responses_token;
  std::optional<std::string> consume_ws_url;
  std::optional<std::string> produce_ws_url;

  static constexpr std::string_view json_name = "TerminalTunnelResponse";
  static TerminalTunnelResponse read_json(platform::json::Fields& f);
};

// The login's answer.
struct AuthorizeResponse {
  CommandAndControlChannelResponse command_and_control_channel;
  StrelonTunnelResponse strelon_tunnel;
  std::optional<TerminalTunnelResponse> terminal_tunnel;

  static constexpr std::string_view json_name = "AuthorizeResponse";
  static AuthorizeResponse read_json(platform::json::Fields& f);
};

// Body of a 401 answer.
struct AuthorizeError {
  std::string message;

  static constexpr std::string_view json_name = "AuthorizeError";
  static AuthorizeError read_json(platform::json::Fields& f);
};

struct DeviceProgram {
  std::string id;  // also the name of the program's container
  std::string name;
  bool hard_realtime = false;

  static constexpr std::string_view json_name = "DeviceProgram";
  static DeviceProgram read_json(platform::json::Fields& f);
};

struct GetDeviceProgramsResponse {
  std::vector<DeviceProgram> programs;

  static constexpr std::string_view json_name = "GetDeviceProgramsResponse";
  static GetDeviceProgramsResponse read_json(platform::json::Fields& f);
};

struct BuildLogRequest {
  std::string build_id;
  std::string build_log_type;  // "info" or "error"
  std::string message;
};

struct BuildStatusChangeRequest {
  std::string build_id;
};

// One element of the list printed by "ip --json route list".
struct RouteFromIpTools {
  std::string dst;
  std::optional<std::string> gateway;
  std::string dev;

  static constexpr std::string_view json_name = "RouteFromIpTools";
  static RouteFromIpTools read_json(platform::json::Fields& f);
};

struct LocalStateRouteEntry {
  std::string destination;
  std::optional<std::string> gateway;  // written as null when absent
  std::string device;
};

struct LocalState {
  std::vector<LocalStateRouteEntry> local_route_table;
};

// Readers: the record, or an error text saying why the JSON text is unreadable.
platform::Result<AuthorizeResponse> read_authorize_response(std::string_view json);
platform::Result<AuthorizeError> read_authorize_error(std::string_view json);
platform::Result<GetDeviceProgramsResponse> read_device_programs(std::string_view json);
platform::Result<std::vector<RouteFromIpTools>> read_routes(std::string_view json);

// Writers: compact JSON text.
std::string to_json(const BuildLogRequest& r);
std::string to_json(const BuildStatusChangeRequest& r);
std::string to_json(const LocalState& s);

}  // namespace velmora::parts::api
