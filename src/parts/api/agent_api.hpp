// The cloud REST client: the login (with the device facts it reports) and the device-program
// list, plus the operating-system check and the machine fingerprint.
//
// Nothing is kept between calls: each user builds an AgentApi from a fresh configuration and a
// new default client right before the call, e.g. `AgentApi{config::AgentConfig::load(), {}}`.
// A configuration that could not be loaded fails each call with an ERROR line naming the cause.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "parts/api/records.hpp"
#include "parts/config.hpp"
#include "platform/http_client.hpp"

namespace velmora::parts::api {

struct AgentApi {
  platform::Result<config::AgentConfig> config;
  platform::HttpClient client;

  // POST "/agent/authenticate" with the login body. Gives the grants, or nothing: no answer,
  // time-out, refusal or unreadable answer (logged at debug level at most), or a login body
  // that cannot be built (an ERROR line with the cause). Ends the process on an operating
  // system other than Linux or Windows.
  boost::asio::awaitable<std::optional<AuthorizeResponse>> authorize() const;

  // GET "/agent/authenticated/programs". Gives the list, or nothing (logged at error level).
  boost::asio::awaitable<std::optional<GetDeviceProgramsResponse>> get_device_programs() const;
};

// The login body: compact JSON with the device facts, the credentials of `config` and, when a
// Noise key pair can be had, its public key. An error when a credential, the operating system
// or the fingerprint cannot be had; ends the process as authorize() does.
platform::Result<std::string> build_login_body(const config::AgentConfig& config);

// "linux" or "windows" from the kernel's operating-system type; an error (code 5) when the type
// cannot be read; any other name ends the process (code 4).
platform::Result<std::string> get_operating_system_name();

// The machine fingerprint, 64 lowercase hex digits; an error (code 6) when no machine id can be
// read.
platform::Result<std::string> get_machine_id();

// HMAC-SHA-256 over cores + vendor + machine id (joined without separators) keyed with `key`,
// as 64 lowercase hex digits.
std::string machine_fingerprint(std::string_view cores, std::string_view vendor, std::string_view machine_id,
                                std::string_view key);

// The Content-Type and Accept headers, then the credential headers of `config`; an error when
// the configuration could not be loaded or lacks a credential.
platform::Result<platform::HttpHeaders> authenticated_headers(const platform::Result<config::AgentConfig>& config);

}  // namespace velmora::parts::api
