/*
 * Checks RFC 3339 time handling. parse turns text into an optional UtcTime of whole seconds since
 * 1970 plus a nanosecond part, and parse_unix_nanos turns it into optional 64-bit nanoseconds.
 * UtcTime converts to and from Unix microseconds and nanoseconds, flooring toward the past. format
 * writes a UtcTime with a chosen Fraction and Offset. The last test feeds format's output back
 * into parse to show that the two agree.
 */
#include "platform/rfc3339.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::platform::rfc3339 {
namespace {

TEST(Rfc3339Parse, AcceptsDockerAndOffsetForms) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
  };
  // Offsets are subtracted to reach UTC: 08:13:21+02:00 and 01:13:21-05:00 both become 06:13:21Z,
  // which is 1718000001. Lower-case t and z are accepted, and fraction digits past the ninth are
  // dropped.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2024-06-10T06:13:21.000000001Z", 1718000001, 1},
      {"2024-06-10T06:13:20.123456Z", 1718000000, 123456000},
      {"2024-06-10T06:13:21.5Z", 1718000001, 500000000},
      {"2024-06-10T08:13:21+02:00", 1718000001, 0},
      {"2024-06-10T01:13:21-05:00", 1718000001, 0},
      {"2024-06-10T06:43:21.25+00:30", 1718000001, 250000000},
      {"2024-06-10t06:13:21z", 1718000001, 0},
      {"2024-06-10T06:13:21.0000000019Z", 1718000001, 1},  // beyond nanoseconds: truncated
      {"2026-03-01T08:15:02Z", 1772352902, 0},
      // Leap years: divisible by 4, except centuries, except every 400 years.
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0},
      // A leap second counts as the first instant of the next minute.
      {"2016-12-31T23:59:60Z", 1483228800, 0},
      // Before 1970: negative seconds, nanoseconds still counted forwards.
      {"1969-12-31T23:59:59.5Z", -1, 500000000},
      {"0000-01-01T00:00:00Z", -62167219200, 0},
  };
  for (const auto& c : cases) {
    auto t = parse(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, (UtcTime{c.seconds, c.nanos})) << c.text;
  }
}

TEST(Rfc3339Parse, RejectsMalformedAndImpossibleTimes) {
  for (const char* text : {
           "",
           "2024-06-10",
           "2024-06-10T06:13:21",        // no offset
           "2024-06-10 06:13:21Z",       // space instead of T
           "2024-6-10T06:13:21Z",        // narrow month
           "24-06-10T06:13:21Z",         // short year
           "2024-06-10T06:13:21.Z",      // empty fraction
           "2024-06-10T06:13:21,5Z",     // comma fraction
           "2024-06-10T06:13:21+0200",   // offset without colon
           "2024-06-10T06:13:21+02",     // offset without minutes
           "2024-06-10T06:13:21+24:00",  // offset hour out of range
           "2024-06-10T06:13:21Z ",      // trailing text
           "2024-06-10T24:00:00Z",       // hour
           "2024-06-10T06:60:00Z",       // minute
           "2024-06-10T06:13:61Z",       // second
           "2024-13-01T00:00:00Z",       // month
           "2024-00-01T00:00:00Z",
           "2024-06-31T00:00:00Z",  // June has 30 days
           "2024-06-00T00:00:00Z",
           "2023-02-29T00:00:00Z",  // common year
           "1900-02-29T00:00:00Z",  // century, not a leap year
           "+2024-06-10T06:13:21Z",
       }) {
    // Both entry points must refuse the same texts.
    EXPECT_FALSE(parse(text).has_value()) << text;
    EXPECT_FALSE(parse_unix_nanos(text).has_value()) << text;
  }
}

TEST(Rfc3339Parse, NanosecondsOverflowAtTheLimitsOfSixtyFourBits) {
  using L = std::numeric_limits<std::int64_t>;
  // The largest int64 nanosecond count is 9223372036 s plus 0.854775807 s, which is this instant;
  // one nanosecond more overflows to nullopt.
  EXPECT_EQ(parse_unix_nanos("2262-04-11T23:47:16.854775807Z"), L::max());
  EXPECT_EQ(parse_unix_nanos("2262-04-11T23:47:16.854775808Z"), std::nullopt);
  // The smallest int64 count is -9223372037 s plus 0.145224192 s, because the nanosecond part
  // stays non-negative; one nanosecond earlier overflows.
  EXPECT_EQ(parse_unix_nanos("1677-09-21T00:12:43.145224192Z"), L::min());
  EXPECT_EQ(parse_unix_nanos("1677-09-21T00:12:43.145224191Z"), std::nullopt);
  // The instant itself is still representable and keeps microseconds.
  auto far = parse("9999-12-31T23:59:59.999999Z");
  ASSERT_TRUE(far);
  EXPECT_EQ(far->unix_nanos(), std::nullopt);
  // 253402300799 s is 9999-12-31T23:59:59, so adding 999999 µs gives 253402300799999999. That fits
  // in microseconds, though the nanosecond count does not.
  EXPECT_EQ(far->unix_micros(), 253402300799999999);
}

TEST(Rfc3339Convert, MicrosAndNanosRoundTowardsThePast) {
  // -0.499999001 s is -499999.001 µs, which floors to -500000 rather than truncating to -499999.
  EXPECT_EQ((UtcTime{-1, 500000999}.unix_micros()), -500000);  // -0.499999001 s
  // -9223372037 s times 10^6 plus 145224 µs gives -9223372036854776.
  EXPECT_EQ(parse("1677-09-21T00:12:43.145224Z")->unix_micros(), -9223372036854776);
  // The nanosecond part is kept within 0..999999999, so -1 ns borrows a whole second.
  EXPECT_EQ(UtcTime::from_unix_nanos(-1), (UtcTime{-1, 999999999}));
  EXPECT_EQ(UtcTime::from_unix_micros(-1), (UtcTime{-1, 999999000}));
  EXPECT_EQ(UtcTime::from_unix_micros(1717999941000000), (UtcTime{1717999941, 0}));
}

TEST(Rfc3339Format, WritesTheAgentsForms) {
  struct Case {
    UtcTime t;
    Fraction fraction;
    Offset offset;
    const char* text;
  };
  // Millis and Micros cut 123456789 ns to .123 and .123456. Auto writes the fewest of 3, 6 or 9
  // digits that keep the value exactly, and no fraction for zero: 120000000 gives .120, 123456000
  // gives .123456, and 100 gives .000000100. PlusZero writes +00:00 instead of Z.
  const Case cases[] = {
      {{1772352902, 0}, Fraction::None, Offset::Z, "2026-03-01T08:15:02Z"},
      {{1772352902, 999999999}, Fraction::None, Offset::Z, "2026-03-01T08:15:02Z"},  // cut, not rounded
      {{1718000001, 1}, Fraction::Nanos, Offset::Z, "2024-06-10T06:13:21.000000001Z"},
      {{1718000001, 0}, Fraction::Nanos, Offset::Z, "2024-06-10T06:13:21.000000000Z"},
      {{1718000001, 123456789}, Fraction::Millis, Offset::Z, "2024-06-10T06:13:21.123Z"},
      {{1718000001, 123456789}, Fraction::Micros, Offset::Z, "2024-06-10T06:13:21.123456Z"},
      {{1718000001, 0}, Fraction::Auto, Offset::PlusZero, "2024-06-10T06:13:21+00:00"},
      {{1718000001, 120000000}, Fraction::Auto, Offset::PlusZero, "2024-06-10T06:13:21.120+00:00"},
      {{1718000001, 123456000}, Fraction::Auto, Offset::Z, "2024-06-10T06:13:21.123456Z"},
      {{1718000001, 100}, Fraction::Auto, Offset::Z, "2024-06-10T06:13:21.000000100Z"},
      {{-1, 500000000}, Fraction::Nanos, Offset::Z, "1969-12-31T23:59:59.500000000Z"},
      {{951782400, 0}, Fraction::None, Offset::Z, "2000-02-29T00:00:00Z"},
      {{-62167219200, 0}, Fraction::None, Offset::Z, "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.t, c.fraction, c.offset), c.text);
  EXPECT_EQ(format_seconds(1772352902), "2026-03-01T08:15:02Z");
  EXPECT_EQ(format_nanos(1718000001000000001), "2024-06-10T06:13:21.000000001Z");
}

TEST(Rfc3339Format, ParsesBackWhatItWrites) {
  // 68169600 s is 1972-02-29, a leap day, 253402300799 is the last second of year 9999, and -86401
  // falls a day and a second before 1970.
  for (std::int64_t s : {std::int64_t{-62167219200}, std::int64_t{-86401}, std::int64_t{0}, std::int64_t{68169600},
                         std::int64_t{1718000001}, std::int64_t{253402300799}}) {
    for (std::uint32_t ns : {0u, 1u, 999999999u}) {
      const UtcTime t{s, ns};
      for (auto f : {Fraction::Nanos, Fraction::Auto}) {
        // Only Nanos and Auto are round-tripped, since None, Millis and Micros can drop digits.
        for (auto o : {Offset::Z, Offset::PlusZero}) EXPECT_EQ(parse(format(t, f, o)), t) << format(t, f, o);
      }
    }
  }
}

}  // namespace
}  // namespace velmora::platform::rfc3339
