// Numbered error codes with their fixed messages, and the one routine that ends the
// process on a fatal error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::parts::errors {

enum class ErrorCode : std::uint8_t {
  InvalidCredentials = 0,
  UnknownAuthenticationError = 2,
  UnsupportedArchitecture = 3,
  UnsupportedOperatingSystem = 4,
  OperatingSystemNotDetected = 5,
  FingerprintFailed = 6,
  ConfigMalformedOrMissing = 7,
  ConfigMissingAgentId = 8,
  ConfigMissingAgentSecret = 9,
  RelayNotificationFailed = 10,
  LocalStateNotificationFailed = 11,
  WireguardDownFailed = 12,
  WireguardUpFailed = 13,
  WireguardCheckFailed = 14,
  WireguardConfigFetchFailed = 15,
  JsonDecodeFailed = 16,
};

// The fixed message: the error code's text form.
std::string_view message(ErrorCode code);

// "TVX-E100" followed by the code's number in two digits.
std::string code_text(ErrorCode code);

// "<code text> - <message>", the form in which an error is reported.
std::string report(ErrorCode code);

// Logs "Error: {}" at error level and ends the process with exit status 1 at once.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace velmora::parts::errors
