// RFC 3339 date-times as the log tailing reads Docker's timestamps. Whatever parses must
// format back to a text that parses to the same instant, in every fraction form that keeps
// the precision, and the nanosecond count must agree with the instant.
#include "platform/rfc3339.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.hpp"

namespace rfc3339 = velmora::platform::rfc3339;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto t = rfc3339::parse(text);
  const auto ns = rfc3339::parse_unix_nanos(text);
  if (!t) {
    FUZZ_CHECK(!ns);
    return 0;
  }
  FUZZ_CHECK(t->nanos < 1'000'000'000u);
  FUZZ_CHECK(ns == t->unix_nanos());
  if (ns) FUZZ_CHECK(rfc3339::UtcTime::from_unix_nanos(*ns) == *t);
  if (const auto us = t->unix_micros()) {
    const auto back = rfc3339::UtcTime::from_unix_micros(*us);
    FUZZ_CHECK(back <= *t && back.seconds >= t->seconds - 1);
  }
  // The offset is applied on reading, so the instant may fall outside years 0000-9999 and
  // then it does not format into a parsable text.
  const std::string nanos = rfc3339::format(*t, rfc3339::Fraction::Nanos);
  const std::string automatic = rfc3339::format(*t, rfc3339::Fraction::Auto, rfc3339::Offset::PlusZero);
  const auto again = rfc3339::parse(nanos);
  if (again) {
    FUZZ_CHECK(*again == *t);
    FUZZ_CHECK(rfc3339::parse(automatic) == t);
  } else {
    FUZZ_CHECK(nanos.starts_with("-") || nanos.find('-') > 4);
  }
  return 0;
}
