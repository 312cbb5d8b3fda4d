// RFC 3339 date-times: the form of Docker's log timestamps, of the agent's own log lines and
// of the deployment marker line.
//
// Parsing accepts "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length after "." (only
// the first 9 digits count: nanosecond resolution, the rest is truncated), then "Z" or an
// offset "+hh:mm"/"-hh:mm". "T" and "Z" may also be lowercase. Seconds may be 60 (a leap
// second), which counts as the first instant of the next minute. Dates before 1970 are valid
// and give negative values. Anything else (a missing part, a wrong width, an impossible date
// such as February 29 of a common year, trailing text) is rejected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform::rfc3339 {

// A UTC instant: whole seconds since the Unix epoch (negative before 1970) and the
// nanoseconds into that second (0 to 999,999,999).
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend bool operator==(const UtcTime&, const UtcTime&) = default;
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;

  // Nanoseconds since the epoch; nothing when that does not fit in 64 bits (before 1677 or
  // after 2262).
  std::optional<std::int64_t> unix_nanos() const;
  // Whole microseconds since the epoch (rounded towards the past); nothing on overflow.
  std::optional<std::int64_t> unix_micros() const;

  static UtcTime from_unix_nanos(std::int64_t ns);
  static UtcTime from_unix_micros(std::int64_t us);
  static UtcTime now();
};

// Parses a date-time with its offset applied (the result is UTC). Years 0000-9999.
std::optional<UtcTime> parse(std::string_view text);

// Parses and gives nanoseconds since the epoch; nothing when unparsable or out of range.
std::optional<std::int64_t> parse_unix_nanos(std::string_view text);

enum class Fraction {
  None,    // whole seconds: 2026-03-01T08:15:02Z
  Millis,  // always 3 digits
  Micros,  // always 6 digits
  Nanos,   // always 9 digits: 2026-03-01T08:15:02.000000001Z
  Auto,    // none when zero, else the shortest of 3, 6 or 9 digits that is exact
};

enum class Offset {
  Z,         // "Z"
  PlusZero,  // "+00:00"
};

// Formats a UTC instant. Years outside 0000-9999 are written with as many digits as needed
// (and a "-" before year 0); they do not parse back.
std::string format(const UtcTime& t, Fraction fraction = Fraction::None, Offset offset = Offset::Z);

// Shorthands for the common forms.
inline std::string format_seconds(std::int64_t unix_seconds) { return format(UtcTime{unix_seconds, 0}); }
inline std::string format_nanos(std::int64_t unix_nanos) {
  return format(UtcTime::from_unix_nanos(unix_nanos), Fraction::Nanos);
}

}  // namespace velmora::platform::rfc3339
