/*
 * Reads the cloud's JSON answers and the output of "ip" into plain structs, and writes request
 * bodies back as JSON. Each read_json pulls its keys through Fields with required or optional, in
 * field order. Nested records and lists are named by their own types in those calls, and the
 * read_* functions hand the whole text to parse_record. Writers build an ordered_json object, so
 * keys come out in insertion order, and pass it through dump for compact text.
 */
#include "parts/api/records.hpp"

#include <nlohmann/json.hpp>

namespace velmora::parts::api {

namespace {

using nlohmann::ordered_json;
using platform::json::Fields;

// An indent of -1 gives single-line output, and ensure_ascii false leaves non-ASCII as UTF-8. The
// replace handler swaps invalid UTF-8 for U+FFFD instead of throwing.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// An empty optional becomes an explicit JSON null, not a missing key; a route without a gateway
// writes "gateway":null.
ordered_json optional_value(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

CommandAndControlChannelResponse CommandAndControlChannelResponse::read_json(Fields& f) {
  CommandAndControlChannelResponse r;
  r.channel = f.required<std::string>("channel");
  r.token = f.required<std::string>("token");
  return r;
}

StrelonTunnelResponse StrelonTunnelResponse::read_json(Fields& f) {
  StrelonTunnelResponse r;
  r.consumer_token = f.required<std::string>("consumerToken");
  r.producer_token = f.required<std::string>("producerToken");
  return r;
}

TerminalTunnelResponse TerminalTunnelResponse::read_json(Fields& f) {
  TerminalTunnelResponse r;
  // The channel names may be absent or null, but both tokens are required; a missing requestsToken
  // makes the whole login answer unreadable.
  r.requests_channel = f.optional<std::string>("requestsChannel");
  r.requests_token = f.required<std::string>("requestsToken");
  r.responses_channel = f.optional<std::string>("responsesChannel");
  r.responses_token = f.required<std::string>("responsesToken");
  r.consume_ws_url = f.optional<std::string>("consumeWsUrl");
  r.produce_ws_url = f.optional<std::string>("produceWsUrl");
  return r;
}

AuthorizeResponse AuthorizeResponse::read_json(Fields& f) {
  AuthorizeResponse r;
  r.command_and_control_channel = f.required<CommandAndControlChannelResponse>("commandAndControlChannel");
  r.strelon_tunnel = f.required<StrelonTunnelResponse>("strelonTunnel");
  // Unlike the two grants above, the terminal tunnel may be missing, which leaves the optional
  // empty.
  r.terminal_tunnel = f.optional<TerminalTunnelResponse>("terminalTunnel");
  return r;
}

AuthorizeError AuthorizeError::read_json(Fields& f) { return AuthorizeError{f.required<std::string>("message")}; }

DeviceProgram DeviceProgram::read_json(Fields& f) {
  DeviceProgram p;
  p.id = f.required<std::string>("id");
  p.name = f.required<std::string>("name");
  p.hard_realtime = f.required<bool>("hardRealtime");
  return p;
}

GetDeviceProgramsResponse GetDeviceProgramsResponse::read_json(Fields& f) {
  return GetDeviceProgramsResponse{f.required<std::vector<DeviceProgram>>("programs")};
}

RouteFromIpTools RouteFromIpTools::read_json(Fields& f) {
  RouteFromIpTools r;
  r.dst = f.required<std::string>("dst");
  r.gateway = f.optional<std::string>("gateway");
  r.dev = f.required<std::string>("dev");
  return r;
}

platform::Result<AuthorizeResponse> read_authorize_response(std::string_view json_text) {
  return platform::json::parse_record<AuthorizeResponse>(json_text);
}

platform::Result<AuthorizeError> read_authorize_error(std::string_view json_text) {
  return platform::json::parse_record<AuthorizeError>(json_text);
}

platform::Result<GetDeviceProgramsResponse> read_device_programs(std::string_view json_text) {
  return platform::json::parse_record<GetDeviceProgramsResponse>(json_text);
}

// Here the top-level JSON value is a list of route objects, not an object.
platform::Result<std::vector<RouteFromIpTools>> read_routes(std::string_view json_text) {
  return platform::json::parse_record<std::vector<RouteFromIpTools>>(json_text);
}

std::string to_json(const BuildLogRequest& r) {
  ordered_json j;
  j["buildId"] = r.build_id;
  j["buildLogType"] = r.build_log_type;
  j["message"] = r.message;
  return dump(j);
}

std::string to_json(const BuildStatusChangeRequest& r) {
  ordered_json j;
  j["buildId"] = r.build_id;
  return dump(j);
}

// Each entry is written with keys in the order destination, gateway, device. An empty table gives
// {"localRouteTable":[]}.
std::string to_json(const LocalState& s) {
  ordered_json routes = ordered_json::array();
  for (const auto& e : s.local_route_table) {
    ordered_json entry;
    entry["destination"] = e.destination;
    entry["gateway"] = optional_value(e.gateway);
    entry["device"] = e.device;
    routes.push_back(std::move(entry));
  }
  ordered_json j;
  j["localRouteTable"] = std::move(routes);
  return dump(j);
}

}  // namespace velmora::parts::api
