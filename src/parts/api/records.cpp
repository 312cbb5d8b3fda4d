#include "parts/api/records.hpp"

#include <nlohmann/json.hpp>

namespace velmora::parts::api {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Thrown inside the readers only; turned into an Error text at their boundary.
struct Unreadable {
  std::string what;
};

const json& object_of(const json& j, std::string_view what) {
  if (!j.is_object()) throw Unreadable{"invalid type: expected " + std::string(what) + " object"};
  return j;
}

// A required key: absent is unreadable.
const json& required(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) throw Unreadable{std::string("missing field `") + key + "`"};
  return *it;
}

std::string text(const json& v, const char* key) {
  if (!v.is_string()) throw Unreadable{std::string("invalid type for `") + key + "`: expected a string"};
  return v.get<std::string>();
}

std::string required_text(const json& obj, const char* key) { return text(required(obj, key), key); }

// An optional key: absent or null gives nothing.
std::optional<std::string> optional_text(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return text(*it, key);
}

bool required_bool(const json& obj, const char* key) {
  const json& v = required(obj, key);
  if (!v.is_boolean()) throw Unreadable{std::string("invalid type for `") + key + "`: expected a boolean"};
  return v.get<bool>();
}

template <typename T, typename F>
platform::Result<T> read(std::string_view text_in, F&& build) {
  json j;
  try {
    j = json::parse(text_in.begin(), text_in.end());
  } catch (const json::exception& e) {
    return platform::Error{e.what()};
  }
  try {
    return build(j);
  } catch (const Unreadable& e) {
    return platform::Error{e.what};
  } catch (const json::exception& e) {
    return platform::Error{e.what()};
  }
}

std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

ordered_json optional_value(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

platform::Result<AuthorizeResponse> read_authorize_response(std::string_view json_text) {
  return read<AuthorizeResponse>(json_text, [](const json& j) {
    const json& root = object_of(j, "AuthorizeResponse");
    AuthorizeResponse r;
    const json& cc = object_of(required(root, "commandAndControlChannel"), "CommandAndControlChannelResponse");
    r.command_and_control_channel.channel = required_text(cc, "channel");
    r.command_and_control_channel.token = required_text(cc, "token");
    const json& st = object_of(required(root, "strelonTunnel"), "StrelonTunnelResponse");
    r.strelon_tunnel.consumer_token = required_text(st, "consumerToken");
    r.strelon_tunnel.producer_token = required_text(st, "producerToken");
    const auto tt = root.find("terminalTunnel");
    if (tt != root.end() && !tt->is_null()) {
      const json& t = object_of(*tt, "TerminalTunnelResponse");
      TerminalTunnelResponse grant;
      grant.requests_channel = optional_text(t, "requestsChannel");
      grant.requests_token = required_text(t, "requestsToken");
      grant.responses_channel = optional_text(t, "responsesChannel");
      grant.responses_token = required_text(t, "responsesToken");
      grant.consume_ws_url = optional_text(t, "consumeWsUrl");
      grant.produce_ws_url = optional_text(t, "produceWsUrl");
      r.terminal_tunnel = std::move(grant);
    }
    return r;
  });
}

platform::Result<AuthorizeError> read_authorize_error(std::string_view json_text) {
  return read<AuthorizeError>(json_text, [](const json& j) {
    return AuthorizeError{required_text(object_of(j, "AuthorizeError"), "message")};
  });
}

platform::Result<GetDeviceProgramsResponse> read_device_programs(std::string_view json_text) {
  return read<GetDeviceProgramsResponse>(json_text, [](const json& j) {
    const json& list = required(object_of(j, "GetDeviceProgramsResponse"), "programs");
    if (!list.is_array()) throw Unreadable{"invalid type for `programs`: expected a sequence"};
    GetDeviceProgramsResponse r;
    for (const json& item : list) {
      const json& p = object_of(item, "DeviceProgram");
      r.programs.push_back(
          DeviceProgram{required_text(p, "id"), required_text(p, "name"), required_bool(p, "hardRealtime")});
    }
    return r;
  });
}

platform::Result<std::vector<RouteFromIpTools>> read_routes(std::string_view json_text) {
  return read<std::vector<RouteFromIpTools>>(json_text, [](const json& j) {
    if (!j.is_array()) throw Unreadable{"invalid type: expected a sequence of routes"};
    std::vector<RouteFromIpTools> routes;
    for (const json& item : j) {
      const json& r = object_of(item, "RouteFromIpTools");
      routes.push_back(RouteFromIpTools{required_text(r, "dst"), optional_text(r, "gateway"), required_text(r, "dev")});
    }
    return routes;
  });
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
