// Byte-to-text encodings: Base64 (standard and URL-safe alphabets), lowercase hexadecimal,
// the application/x-www-form-urlencoded form of query pairs and URL path segments.
//
// Decoding is strict everywhere: any character outside the alphabet (white space included),
// a wrong length, missing or non-canonical padding, or non-zero spare bits in the last
// character rejects the whole input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace velmora::platform::encoding {

// Standard alphabet ("+", "/"), padded with "=".
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// The same decoding with a reason on failure: "Invalid byte {b}, offset {i}.",
// "Invalid last symbol {b}, offset {i}.", "Invalid padding" or "Invalid input length"
// (byte values in decimal, offsets counted from 0).
Result<std::string> base64_decode_checked(std::string_view text);

// URL-safe alphabet ("-", "_"), padded with "=".
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// URL-safe alphabet without padding; a padded input is rejected.
std::string base64url_encode_unpadded(std::string_view bytes);
std::optional<std::string> base64url_decode_unpadded(std::string_view text);

// Lowercase hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);
// Accepts upper- and lowercase digits; rejects an odd length and any other character.
std::optional<std::string> hex_decode(std::string_view text);

// Encodes one name or value as application/x-www-form-urlencoded: ASCII letters, digits and
// "*-._" stay, a space becomes "+", every other byte "%" and two upper-case hex digits.
std::string form_urlencode_component(std::string_view text);

// "name=value" pairs in the given order, each side encoded as above, joined by "&".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Encodes one segment of a URL path: the characters RFC 3986 allows in a segment stay,
// every other byte ("/", "?", "#", "%" among them) becomes "%" and two upper-case hex digits.
std::string url_path_segment(std::string_view text);

}  // namespace velmora::platform::encoding
