/*
 * Tests the encoding helpers: standard and URL-safe base64 with and without padding, strict
 * decoding that refuses non-canonical text with an exact reason, lowercase hex with decoding that
 * accepts either case, and form-urlencoding of name-value pairs and of single components. The
 * plain decoders give an empty optional on any refusal, while base64_decode_checked gives a result
 * whose error carries a message. The refusal messages give the value of the offending byte and its
 * offset in the input.
 */
#include "platform/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::platform::encoding {
namespace {

// One test vector: the raw bytes and their expected standard base64 text.
struct Vector {
  std::string bytes;
  std::string base64;
};

// RFC 4648, section 10.
const Vector RFC4648[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}};

TEST(Base64, StandardRoundTripsTheRfcVectors) {
  for (const auto& v : RFC4648) {
    EXPECT_EQ(base64_encode(v.bytes), v.base64);
    EXPECT_EQ(base64_decode(v.base64), v.bytes) << v.base64;
  }
}

TEST(Base64, StandardRoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths step by 37 from 0 to 222, so they cover every remainder modulo 3 (0, 37 and 74 give 0,
  // 1 and 2) and with them every padding case.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string part = all.substr(0, n);
    EXPECT_EQ(base64_decode(base64_encode(part)), part);
  }
}

TEST(Base64, StrictDecodingRejectsNonCanonicalInput) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"Zg", "Invalid padding"},                       // padding missing
      {"Zg=", "Invalid padding"},                      // padding short
      {"Zm8==", "Invalid padding"},                    // one "=" too many
      {"====", "Invalid padding"},                     // padding alone
      {"Z===", "Invalid input length"},                // one symbol cannot make a byte
      {"Zh==", "Invalid last symbol 104, offset 1."},  // spare bits not zero
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm 9v", "Invalid byte 32, offset 2."},  // white space
      {"Zm9v\n", "Invalid byte 10, offset 4."},
      {"Zg==Zg==", "Invalid byte 61, offset 2."},  // padding inside
      {"-_8=", "Invalid byte 45, offset 0."},      // URL-safe alphabet
      {"Zm9\xc3\xa9", "Invalid byte 195, offset 3."},
  };
  // The checked and the plain decoder must agree: each case is refused by both, and the checked
  // one names the reason.
  for (const auto& c : cases) {
    auto r = base64_decode_checked(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.reason) << c.text;
    EXPECT_FALSE(base64_decode(c.text).has_value()) << c.text;
  }
}

TEST(Base64, UrlSafeAlphabetsWithAndWithoutPadding) {
  // These three bytes make the 6-bit groups 62, 63, 62, 63, the only two symbols in which the
  // standard and URL-safe alphabets differ.
  const std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64url_decode("-_-_"), bytes);

  // Two bytes give three symbols, so the padded form ends in one "=" and the unpadded form drops
  // it.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8=");
  EXPECT_EQ(base64url_encode_unpadded("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("-_8="), "\xfb\xff");
  EXPECT_EQ(base64url_decode_unpadded("-_8"), "\xfb\xff");
  EXPECT_EQ(base64url_encode_unpadded("f"), "Zg");

  EXPECT_FALSE(base64url_decode("+/8="));           // standard alphabet
  EXPECT_FALSE(base64url_decode("-_8"));            // padding required
  EXPECT_FALSE(base64url_decode_unpadded("-_8="));  // padding refused
  EXPECT_FALSE(base64url_decode_unpadded("Zh"));    // spare bits
  EXPECT_FALSE(base64url_decode_unpadded("Z"));     // length
}

TEST(Hex, EncodesLowercaseAndDecodesStrictly) {
  EXPECT_EQ(hex_encode("foobar"), "666f6f626172");
  EXPECT_EQ(hex_encode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(hex_decode("666f6f626172"), "foobar");
  EXPECT_EQ(hex_decode("666F6F626172"), "foobar");
  EXPECT_EQ(hex_decode(""), "");
  // Refused inputs: odd length, a non-hex digit, a "0x" prefix, and leading or trailing space.
  for (const char* bad : {"6", "666", "6g", "0x00", " 00", "00 "}) EXPECT_FALSE(hex_decode(bad)) << bad;
}

TEST(FormUrlencode, EncodesPairsLikeAnHtmlForm) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"subscriptionType", "Key_Shared"}, {"receiverQueueSize", "50"}, {"token", "ab+c/d=="}};
  // "+", "/" and "=" are percent-encoded with uppercase hex digits, while names and the "_" in
  // values are kept.
  EXPECT_EQ(form_urlencode(pairs), "subscriptionType=Key_Shared&receiverQueueSize=50&token=ab%2Bc%2Fd%3D%3D");

  struct Case {
    std::string in;
    std::string out;
  };
  // Only letters, digits and "*-._" are kept; a space becomes "+", and every other byte, "~" and
  // the bytes of UTF-8 text included, becomes %XX.
  const Case cases[] = {
      {"AZaz09*-._", "AZaz09*-._"},  // kept as they are
      {"a b", "a+b"},
      {"~!'()&=?#%", "%7E%21%27%28%29%26%3D%3F%23%25"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("\x00\n", 2), "%00%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode_component(c.in), c.out) << c.in;
  // An empty list of pairs gives an empty string, with no stray "&".
  EXPECT_EQ(form_urlencode({}), "");
}

}  // namespace
}  // namespace velmora::platform::encoding
