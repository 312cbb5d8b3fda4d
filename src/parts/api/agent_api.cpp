#include "parts/api/agent_api.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "parts/capabilities.hpp"
#include "parts/constants.hpp"
#include "parts/durations.hpp"
#include "parts/errors.hpp"
#include "parts/settings.hpp"
#include "parts/system_info.hpp"
#include "parts/terminal_identity.hpp"
#include "platform/encoding.hpp"
#include "platform/timing.hpp"

namespace velmora::parts::api {

namespace {

using errors::ErrorCode;
using nlohmann::ordered_json;

// When /proc/cpuinfo cannot be read the core count is taken as 2.
constexpr std::size_t FALLBACK_CORE_COUNT = 2;

const std::string& cloud_base() { return settings::get().cloud_api_base; }

}  // namespace

std::string get_operating_system_name() {
  auto text = system_info::read_whole_file(system_info::paths().ostype);
  if (!text) errors::fatal_error(errors::report(ErrorCode::OperatingSystemNotDetected));
  std::string name = std::move(text).value();
  if (!name.empty()) name.pop_back();  // the line feed
  if (name == "Linux") return "linux";
  if (name == "Windows") return "windows";
  errors::fatal_error(fmt::format("{} - {} You had {}.", errors::code_text(ErrorCode::UnsupportedOperatingSystem),
                                  errors::message(ErrorCode::UnsupportedOperatingSystem), name));
}

std::string machine_fingerprint(std::string_view cores, std::string_view vendor, std::string_view machine_id,
                                std::string_view key) {
  std::string joined;
  joined.reserve(cores.size() + vendor.size() + machine_id.size());
  joined.append(cores).append(vendor).append(machine_id);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(joined.data()),
       joined.size(), mac, &len);
  return platform::encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string get_machine_id() {
  const auto p = system_info::paths();

  std::string cores = std::to_string(FALLBACK_CORE_COUNT);
  std::string vendor;
  if (auto cpuinfo = system_info::read_whole_file(p.cpuinfo)) {
    cores = std::to_string(system_info::count_physical_cores(*cpuinfo));
    vendor = system_info::processor_vendor(*cpuinfo);
  }

  std::error_code ec;
  const auto& id_file = std::filesystem::exists(p.dbus_machine_id, ec) ? p.dbus_machine_id : p.etc_machine_id;
  const auto fail = [](std::string_view detail) {
    errors::fatal_error(fmt::format("{} - {} {}", errors::code_text(ErrorCode::FingerprintFailed),
                                    errors::message(ErrorCode::FingerprintFailed), detail));
  };
  if (!std::filesystem::exists(id_file, ec)) fail("FileNotFound: Could not find the files containing the System ID");
  auto machine_id = system_info::read_whole_file(id_file);
  if (!machine_id) fail(machine_id.error().message);

  return machine_fingerprint(cores, vendor, *machine_id, settings::get().fingerprint_key);
}

platform::HttpHeaders authenticated_headers(const config::AgentConfig& config) {
  return {
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"Agent-Id", config.get_agent_id()},
      {"Agent-Secret", config.get_agent_secret()},
  };
}

std::string build_login_body(const config::AgentConfig& config) {
  const std::string operating_system = get_operating_system_name();
  const std::string machine_id = get_machine_id();

  std::string device_info;
  std::string kernel_config;
  if (auto uname = system_info::get_uname_info(); !uname) {
    spdlog::debug("Error fetching uname info: {}", uname.error().message);
  } else {
    device_info = std::move(uname->all);
    if (auto kc = system_info::get_kernel_config(uname->release); !kc) {
      spdlog::debug("{}", kc.error().message);
    } else {
      kernel_config = std::move(kc).value();
    }
  }

  const std::string agent_id = config.get_agent_id();
  const std::string agent_secret = config.get_agent_secret();
  const auto noise_public_key = terminal_identity::ensure_public_key_hex(config);

  // Keys in byte order of their names.
  ordered_json body;
  body["agentId"] = agent_id;
  body["agentSecret"] = agent_secret;
  body["agentVersion"] = constants::AGENT_VERSION;
  body["architecture"] = ARCHITECTURE;
  ordered_json caps = ordered_json::array();
  for (const auto c : capabilities::CAPABILITIES) caps.push_back(c);
  body["capabilities"] = std::move(caps);
  body["deviceInfo"] = std::move(device_info);
  body["kernelConfig"] = std::move(kernel_config);
  body["machineId"] = machine_id;
  if (noise_public_key) body["noisePublicKey"] = *noise_public_key;
  body["operatingSystem"] = operating_system;
  body["variant"] = capabilities::variant_label();
  return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

boost::asio::awaitable<std::optional<AuthorizeResponse>> AgentApi::authorize() const {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = cloud_base() + "/agent/authenticate";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = build_login_body(config);
  request.timeout = platform::timing::scaled(durations::CLOUD_REQUEST_TIMEOUT);

  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::nullopt;

  switch (answer->status) {
    case 200: {
      auto grants = read_authorize_response(answer->body);
      if (!grants) co_return std::nullopt;
      co_return std::move(grants).value();
    }
    case 401:
      if (auto err = read_authorize_error(answer->body)) spdlog::debug("Error: {}", err->message);
      co_return std::nullopt;
    default:
      spdlog::debug("Error: {:03}, {}. Dest: {}", answer->status, errors::report(ErrorCode::UnknownAuthenticationError),
                    cloud_base());
      co_return std::nullopt;
  }
}

boost::asio::awaitable<std::optional<GetDeviceProgramsResponse>> AgentApi::get_device_programs() const {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = cloud_base() + "/agent/authenticated/programs";
  request.headers = authenticated_headers(config);

  auto answer = co_await client.send(std::move(request));
  if (!answer) {
    spdlog::error("Error: {}", errors::report(ErrorCode::UnknownAuthenticationError));
    co_return std::nullopt;
  }
  switch (answer->status) {
    case 200: {
      auto programs = read_device_programs(answer->body);
      if (!programs) {
        spdlog::error("Could not read the device programs: {}", programs.error().message);
        co_return std::nullopt;
      }
      co_return std::move(programs).value();
    }
    case 401:
      if (auto err = read_authorize_error(answer->body)) spdlog::error("Error: {}", err->message);
      co_return std::nullopt;
    default:
      spdlog::error("Error: {}", errors::report(ErrorCode::UnknownAuthenticationError));
      co_return std::nullopt;
  }
}

}  // namespace velmora::parts::api
