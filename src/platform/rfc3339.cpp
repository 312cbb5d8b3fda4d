/*
 * Converts between RFC 3339 text and UtcTime, a count of whole seconds since the epoch plus
 * nanoseconds into that second. Parsing reads fixed-width fields with digits() and expect() and
 * checks their ranges. It then turns the date into a day count with days_from_civil and subtracts
 * the offset. Formatting splits the seconds into days and a time of day, turns the days back into
 * a date with civil_from_days and writes the fraction at the chosen width. The nanosecond and
 * microsecond conversions floor negative values, so nanos always stays within 0 to 999,999,999.
 */
#include "platform/rfc3339.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace velmora::platform::rfc3339 {

namespace {

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts January and February with the previous year, so a leap day falls at the end of the
  // counted year: 2024-02-29 is computed with y = 2023.
  y -= m <= 2;
  // A floor division for negative years too: y = -1 gives (-1 - 399) / 400 = -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The final shift makes the epoch day 0. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy =
  // 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil: z = 0 gives year 1970, month 1, day 1.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 were counted in the March-based year before, so they belong to the next civil
  // year.
  return {y + (m <= 2), m, d};
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needs m in 1 to 12; parse() checks the month range first, and || stops before this call is
  // reached.
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, unsigned& out) {
  // Fails when fewer than n characters are left; pos and out are changed only on success.
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

namespace {
// seconds * per_second + fraction without overflowing on the way: before 1970 the last
// representable instants need the fraction counted backwards from the next second.
std::optional<std::int64_t> combine(std::int64_t seconds, std::int64_t per_second, std::int64_t fraction) {
  // Example: seconds = -1 and fraction = 500,000,000 become seconds = 0 and fraction =
  // -500,000,000, giving -500,000,000. The product then stays in range even where the sum barely
  // fits.
  if (seconds < 0 && fraction > 0) {
    ++seconds;
    fraction -= per_second;
  }
  std::int64_t v = 0;
  if (__builtin_mul_overflow(seconds, per_second, &v)) return std::nullopt;
  if (__builtin_add_overflow(v, fraction, &v)) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::int64_t> UtcTime::unix_nanos() const { return combine(seconds, NANOS_PER_SECOND, nanos); }

// Truncates the nanos to whole microseconds. Since nanos is never negative and seconds is floored,
// the result always rounds towards the past.
std::optional<std::int64_t> UtcTime::unix_micros() const { return combine(seconds, 1'000'000, nanos / 1000); }

UtcTime UtcTime::from_unix_nanos(std::int64_t ns) {
  // Floors towards the past: ns = -1 gives s = 0 and r = -1, which is adjusted to s = -1 and r =
  // 999,999,999.
  std::int64_t s = ns / NANOS_PER_SECOND;
  std::int64_t r = ns % NANOS_PER_SECOND;
  if (r < 0) {
    r += NANOS_PER_SECOND;
    --s;
  }
  return {s, static_cast<std::uint32_t>(r)};
}

UtcTime UtcTime::from_unix_micros(std::int64_t us) {
  std::int64_t s = us / 1'000'000;
  std::int64_t r = us % 1'000'000;
  if (r < 0) {
    r += 1'000'000;
    --s;
  }
  // r is at most 999,999, so r * 1000 fits in 32 bits.
  return {s, static_cast<std::uint32_t>(r * 1000)};
}

UtcTime UtcTime::now() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return from_unix_nanos(static_cast<std::int64_t>(ns));
}

std::optional<UtcTime> parse(std::string_view s) {
  std::size_t pos = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) || !expect(s, pos, ':') ||
      !digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  // A day is checked against its month and year, so 2023-02-29 is rejected. A second of 60 is
  // added as 60 seconds and so lands on the next minute's first instant.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }

  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Every digit is consumed, but only the first nine count: a tenth and later digits are
      // truncated.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" has count 1 and becomes 500,000,000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  // A "Z" or a numeric offset is required; a time without one is rejected.
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const bool negative = s[pos] == '-';
    ++pos;
    unsigned oh = 0, om = 0;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Subtracted below to get UTC: "+02:00" gives 7200, so 10:00+02:00 becomes 08:00 UTC.
    offset_seconds = (static_cast<std::int64_t>(oh) * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const std::int64_t days = days_from_civil(year, month, day);
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return UtcTime{secs, nanos};
}

std::optional<std::int64_t> parse_unix_nanos(std::string_view text) {
  auto t = parse(text);
  if (!t) return std::nullopt;
  return t->unix_nanos();
}

std::string format(const UtcTime& t, Fraction fraction, Offset offset) {
  // The same floor split as from_unix_nanos, so an instant before 1970 gets the previous day and a
  // positive time of day.
  std::int64_t days = t.seconds / 86400;
  std::int64_t rem = t.seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const Civil c = civil_from_days(days);
  std::string out;
  // Pads to four digits only for years 0 to 9999; other years are printed as they are, with a "-"
  // for negative ones.
  if (c.year >= 0 && c.year <= 9999) {
    out = fmt::format("{:04}", c.year);
  } else {
    out = fmt::format("{}", c.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, rem / 3600, rem / 60 % 60, rem % 60);

  int width = 0;
  switch (fraction) {
    case Fraction::None:
      break;
    case Fraction::Millis:
      width = 3;
      break;
    case Fraction::Micros:
      width = 6;
      break;
    case Fraction::Nanos:
      width = 9;
      break;
    case Fraction::Auto:
      // Example: nanos = 5,000,000 is divisible by 1,000,000, so it takes 3 digits and gives
      // ".005".
      width = t.nanos == 0 ? 0 : t.nanos % 1'000'000 == 0 ? 3 : t.nanos % 1000 == 0 ? 6 : 9;
      break;
  }
  if (width > 0) {
    std::uint32_t v = t.nanos;
    // Drops the low digits instead of rounding: width 3 keeps only the milliseconds.
    for (int i = width; i < 9; ++i) v /= 10;
    out += fmt::format(".{:0{}}", v, width);
  }
  // UtcTime is already UTC, so only a zero offset is ever written.
  out += offset == Offset::Z ? "Z" : "+00:00";
  return out;
}

}  // namespace velmora::platform::rfc3339
