/*
 * Converts bytes to Base64, hexadecimal and URL-encoded text, and decodes the first two back.
 * encode64 and decode64 serve every Base64 variant, chosen by alphabet and padding mode, with
 * decode tables built at compile time from the two alphabets. decode64 reports failures through
 * Result, which the optional-returning wrappers reduce to nullopt. The URL forms delegate to
 * Boost.URL encoding with a chosen set of characters left as they are.
 */
#include "platform/encoding.hpp"

#include <array>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cstdint>
#include <string>

namespace velmora::platform::encoding {

namespace {

constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs each 3 input bytes into 24 bits and emits four 6-bit symbols; a tail of 1 or 2 bytes gives
// 2 or 3 symbols plus optional '='. Example: "Ma" (77, 97) gives bits 010011 010110 0001 followed
// by 00, so symbols 19, 22 and 4, that is "TWE", plus one '='.
std::string encode64(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    const std::uint32_t n = byte(i) << 16;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Symbol value per byte, -1 for bytes outside the alphabet.
using DecodeTable = std::array<std::int8_t, 256>;

// Every byte outside the alphabet maps to -1, which decode64 rejects; symbols map to their index,
// 0 to 63.
constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr DecodeTable STANDARD_TABLE = make_table(STANDARD);
constexpr DecodeTable URL_SAFE_TABLE = make_table(URL_SAFE);

enum class Padding { Required, Forbidden };

// Strips trailing '=' only in Required mode; in Forbidden mode '=' is in neither table and fails
// as an invalid byte. The checks run in order (characters, a length leaving 1 symbol over, padding
// count, spare bits), so the first problem found is the one reported.
Result<std::string> decode64(std::string_view text, std::string_view alphabet, Padding padding) {
  std::size_t pad = 0;
  if (padding == Padding::Required) {
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  }
  const std::string_view data = text.substr(0, text.size() - pad);
  // Any alphabet other than STANDARD is decoded with the URL-safe table.
  const DecodeTable& table = alphabet == STANDARD ? STANDARD_TABLE : URL_SAFE_TABLE;
  std::string values(data.size(), '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    const int v = table[static_cast<unsigned char>(data[i])];
    if (v < 0) {
      return Error{"Invalid byte " + std::to_string(static_cast<unsigned char>(data[i])) + ", offset " +
                   std::to_string(i) + "."};
    }
    values[i] = static_cast<char>(v);
  }
  // Padding must bring the length to a multiple of 4: 2 leftover symbols need "==", 3 need "=",
  // and none need nothing. Under Required, "TWE=" passes, while "TWE", "TWE==" and a lone "===="
  // fail.
  const std::size_t rem = data.size() % 4;
  if (rem == 1) return Error{"Invalid input length"};
  if (padding == Padding::Required && pad != (rem == 0 ? 0 : 4 - rem)) return Error{"Invalid padding"};

  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  const auto val = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(values[k])); };
  std::size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    const std::uint32_t n = val(i) << 18 | val(i + 1) << 12 | val(i + 2) << 6 | val(i + 3);
    out += static_cast<char>(n >> 16 & 0xFF);
    out += static_cast<char>(n >> 8 & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }
  // The bits of the last symbol that do not make a whole byte must be zero, so that every
  // byte string has exactly one encoding.
  const auto bad_last = [&](std::size_t k) {
    return Error{"Invalid last symbol " + std::to_string(static_cast<unsigned char>(data[k])) + ", offset " +
                 std::to_string(k) + "."};
  };
  // Example: "TQ==" gives symbols 19 and 16; 16 & 0x0F is 0, and 19 << 2 | 16 >> 4 = 77, the byte
  // 'M'. "TR==" fails because 17 leaves a spare bit set.
  if (rem == 2) {
    if (val(i + 1) & 0x0F) return bad_last(i + 1);
    out += static_cast<char>(val(i) << 2 | val(i + 1) >> 4);
  } else if (rem == 3) {
    // Three symbols carry 18 bits, which is two bytes plus 2 spare bits: "TWE" yields 77 and 97,
    // while "TWF" fails since 5 & 0x03 is non-zero.
    if (val(i + 2) & 0x03) return bad_last(i + 2);
    const std::uint32_t n = val(i) << 18 | val(i + 1) << 12 | val(i + 2) << 6;
    out += static_cast<char>(n >> 16 & 0xFF);
    out += static_cast<char>(n >> 8 & 0xFF);
  }
  return out;
}

// Drops the error text for the optional-returning decoders.
std::optional<std::string> to_optional(Result<std::string> r) {
  if (!r) return std::nullopt;
  return std::move(r).value();
}

// Maps one hex digit of either case to 0..15, and any other character to -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode64(bytes, STANDARD, true); }
std::optional<std::string> base64_decode(std::string_view text) { return to_optional(base64_decode_checked(text)); }
Result<std::string> base64_decode_checked(std::string_view text) { return decode64(text, STANDARD, Padding::Required); }

std::string base64url_encode(std::string_view bytes) { return encode64(bytes, URL_SAFE, true); }
std::optional<std::string> base64url_decode(std::string_view text) {
  return to_optional(decode64(text, URL_SAFE, Padding::Required));
}

std::string base64url_encode_unpadded(std::string_view bytes) { return encode64(bytes, URL_SAFE, false); }
std::optional<std::string> base64url_decode_unpadded(std::string_view text) {
  return to_optional(decode64(text, URL_SAFE, Padding::Forbidden));
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first: byte 0xAB becomes "ab".
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  // An odd length or any non-digit rejects the whole input; an empty input decodes to an empty
  // string.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string form_urlencode_component(std::string_view text) {
  static constexpr auto unreserved = boost::urls::grammar::alnum_chars + boost::urls::grammar::lut_chars("*-._");
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(text, unreserved, opts);
}

// An empty list gives an empty string; pairs are neither sorted nor de-duplicated.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode_component(name);
    out += '=';
    out += form_urlencode_component(value);
  }
  return out;
}

std::string url_path_segment(std::string_view text) { return boost::urls::encode(text, boost::urls::pchars); }

}  // namespace velmora::platform::encoding
