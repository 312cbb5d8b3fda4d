// The agent's byte-to-text encodings as their readers use them: standard Base64 (broker
// payloads, relay bodies), URL-safe Base64 with and without padding (registry header,
// capability tokens) and hexadecimal (the Noise keys in the configuration). Decoding is
// strict, so whatever decodes must encode back to exactly the same text, and the decoders'
// two forms must agree.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.hpp"
#include "platform/encoding.hpp"

namespace encoding = velmora::platform::encoding;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto standard = encoding::base64_decode(text);
  const auto checked = encoding::base64_decode_checked(text);
  FUZZ_CHECK(standard.has_value() == checked.ok());
  if (standard) {
    FUZZ_CHECK(*standard == *checked);
    FUZZ_CHECK(encoding::base64_encode(*standard) == text);
  } else {
    FUZZ_CHECK(!checked.error().message.empty());
  }

  if (const auto url = encoding::base64url_decode(text)) FUZZ_CHECK(encoding::base64url_encode(*url) == text);
  if (const auto bare = encoding::base64url_decode_unpadded(text)) {
    FUZZ_CHECK(encoding::base64url_encode_unpadded(*bare) == text);
  }
  if (const auto hex = encoding::hex_decode(text)) FUZZ_CHECK(encoding::hex_encode(*hex) == lower(text));

  // Form encoding keeps only unreserved bytes as they are.
  const std::string form = encoding::form_urlencode_component(text);
  FUZZ_CHECK(form.size() >= text.size());
  for (char c : form)
    FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("*-._+%").find(c) != std::string_view::npos);
  return 0;
}
