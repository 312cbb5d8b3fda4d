/*
 * Maps each error code to its fixed message and to a numbered code text, joins the two in the
 * reported form, and ends the process on a fatal error. The three text routines are pure and
 * independent of one another. fatal_error logs through the default logger, so that logger should
 * be installed before it is called.
 */
#include "parts/errors.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

namespace velmora::parts::errors {

// Every enumerator has a case. A value outside them, such as a code cast from 1, which has no
// enumerator, falls through to the empty view below.
std::string_view message(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidCredentials:
      return "The provided agent ID and secret are not correct.";
    case ErrorCode::UnknownAuthenticationError:
      return "Unhandled/unknown authentication error.";
    case ErrorCode::UnsupportedArchitecture:
      return "The architecture is compatible to run the binary but not compatible to proceed with Tavrilo.";
    case ErrorCode::UnsupportedOperatingSystem:
      return "The operating system is compatible to run the binary but not compatible to proceed with Tavrilo.";
    case ErrorCode::OperatingSystemNotDetected:
      return "Could not detect the operating system.";
    case ErrorCode::FingerprintFailed:
      return "Could not compute the machine fingerprint due to WMI or otherwise.";
    case ErrorCode::ConfigMalformedOrMissing:
      return "The configuration YAML file is malformed or missing.";
    case ErrorCode::ConfigMissingAgentId:
      return "The configuration YAML file is missing the agent ID key.";
    case ErrorCode::ConfigMissingAgentSecret:
      return "The configuration YAML file is missing the Agent secret key.";
    case ErrorCode::RelayNotificationFailed:
      return "Cannot notify the server that changes have been made locally related to the implementation of relay "
             "configurations";
    case ErrorCode::LocalStateNotificationFailed:
      return "Cannot notify the server of the local system state.";
    case ErrorCode::WireguardDownFailed:
      return "Could not bring down the Wireguard interface.";
    case ErrorCode::WireguardUpFailed:
      return "Could not bring up the Wireguard interface.";
    case ErrorCode::WireguardCheckFailed:
      return "Could not check if the interface in question existed.";
    case ErrorCode::WireguardConfigFetchFailed:
      return "Could not make successful API request to get latest Wireguard config.";
    case ErrorCode::JsonDecodeFailed:
      return "Could not decode response as valid JSON.";
  }
  return {};
}

// The number is zero-padded to two digits: JsonDecodeFailed (16) gives "TVX-E10016", and
// InvalidCredentials (0) gives "TVX-E10000".
std::string code_text(ErrorCode code) { return fmt::format("TVX-E100{:02}", static_cast<int>(code)); }

std::string report(ErrorCode code) { return fmt::format("{} - {}", code_text(code), message(code)); }

void fatal_error(std::string_view msg) {
  spdlog::error("Error: {}", msg);
  // _Exit runs no destructors or atexit handlers, so queued records must be written out here. With
  // the queued sink, this wait is bounded by LOG_FLUSH_LIMIT.
  spdlog::default_logger()->flush();
  std::_Exit(1);
}

}  // namespace velmora::parts::errors
