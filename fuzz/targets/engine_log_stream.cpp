// The engine's container-log body as the log tailing reads it: multiplexed frames (an 8-byte
// header: stream type, three zero bytes, big-endian length) or a terminal's raw bytes cut at
// line ends, arriving in pieces of sizes the input chooses. The items must be exactly the
// frames' payloads (or the lines) in order, nothing lost and nothing invented.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support.hpp"
#include "platform/docker_engine.hpp"

using velmora::platform::LogDecoder;
using velmora::platform::LogOutput;

namespace {

// The frames a correct reader finds in `bytes`, and whether it must stop at a bad header.
struct Expected {
  std::vector<LogOutput> items;
  bool bad_header = false;
  bool cut_short = false;
};

Expected frames_of(std::string_view bytes) {
  Expected out;
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    if (h[0] > 2) {
      out.bad_header = true;
      return out;
    }
    const std::size_t len = (std::size_t{h[4]} << 24) | (std::size_t{h[5]} << 16) | (std::size_t{h[6]} << 8) | h[7];
    if (bytes.size() - at - 8 < len) break;
    static constexpr LogOutput::Source sources[] = {LogOutput::Source::StdIn, LogOutput::Source::StdOut,
                                                    LogOutput::Source::StdErr};
    out.items.push_back(LogOutput{sources[h[0]], std::string(bytes.substr(at + 8, len))});
    at += 8 + len;
  }
  out.cut_short = at < bytes.size();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrilo_fuzz::Input in(data, size);
  const bool multiplexed = (in.byte() & 1) != 0;
  const std::size_t piece = 1 + in.byte();
  const std::string_view body = in.rest();

  LogDecoder decoder(multiplexed);
  std::vector<LogOutput> items;
  bool failed = false;
  for (std::size_t at = 0; at < body.size() && !failed; at += piece) {
    failed = !decoder.feed(body.substr(at, piece)).ok();
    while (auto item = decoder.pop()) items.push_back(std::move(*item));
  }
  bool finish_failed = false;
  if (!failed) {
    auto last = decoder.finish();
    finish_failed = !last.ok();
    if (last.ok() && *last) items.push_back(std::move(**last));
  }

  if (!multiplexed) {
    FUZZ_CHECK(!failed && !finish_failed);
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string& text = items[i].text;
      FUZZ_CHECK(items[i].source == LogOutput::Source::Console);
      FUZZ_CHECK(!text.empty());
      const auto nl = text.find('\n');
      // One line each, with its line end; only the very last may lack one.
      FUZZ_CHECK(nl == text.size() - 1 || (nl == std::string::npos && i + 1 == items.size()));
      joined += text;
    }
    FUZZ_CHECK(joined == body);
    return 0;
  }
  const Expected expected = frames_of(body);
  FUZZ_CHECK(failed == expected.bad_header);
  FUZZ_CHECK(items.size() == expected.items.size());
  for (std::size_t i = 0; i < items.size(); ++i) FUZZ_CHECK(items[i] == expected.items[i]);
  if (!failed) FUZZ_CHECK(finish_failed == expected.cut_short);
  return 0;
}
