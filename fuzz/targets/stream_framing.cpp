// Stream framing between the session manager and the shell server: frames read one after
// another from an in-memory duplex stream, fed in pieces of a size the input chooses. Every
// frame read must encode back to exactly the bytes it was read from, and reading stops at
// the first error as the shell server does.
//
// A length prefix makes the reader allocate the whole body before it arrives, which costs
// tens of milliseconds for a 16 MiB frame under the sanitizers; so lengths up to the limit
// are folded to at most a few bytes more than the input still holds. Lengths of 0 and above
// the limit are kept as they are.
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.hpp"
#include "platform/duplex_stream.hpp"
#include "terminal/framing.hpp"

using namespace edge_terminal;
using velmora::platform::DuplexStream;
namespace asio = boost::asio;

namespace {

asio::awaitable<void> feed(DuplexStream end, std::string_view bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    auto done = co_await framing::write_all(end, ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data() + at), n));
    if (!done) co_return;  // the reader stopped and closed its end
  }
  // Dropping the end is the end of the stream.
}

asio::awaitable<void> read_all(std::string_view bytes, std::size_t piece) {
  auto ex = co_await asio::this_coro::executor;
  auto [reader, writer] = DuplexStream::make_pair(ex, 1024);
  asio::co_spawn(ex, feed(std::move(writer), bytes, piece), tavrilo_fuzz::FailOnException{});
  Bytes consumed;
  for (;;) {
    auto frame = co_await framing::read_frame(reader);
    if (!frame) break;
    auto encoded = framing::encode_frame(*frame);
    FUZZ_CHECK(encoded.ok());
    consumed.insert(consumed.end(), encoded->begin(), encoded->end());
    FUZZ_CHECK(consumed.size() <= bytes.size());
    FUZZ_CHECK(std::equal(consumed.begin(), consumed.end(), reinterpret_cast<const std::uint8_t*>(bytes.data())));
  }
  reader.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrilo_fuzz::Input in(data, size);
  const std::size_t piece = 1 + in.byte();
  std::string bytes(in.rest());
  for (std::size_t at = 0; bytes.size() - at >= framing::LENGTH_PREFIX_LEN;) {
    auto* p = reinterpret_cast<std::uint8_t*>(bytes.data() + at);
    std::uint32_t len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    if (len == 0 || len > framing::MAX_FRAME_LEN) break;
    const std::size_t left = bytes.size() - at - framing::LENGTH_PREFIX_LEN;
    len = static_cast<std::uint32_t>(1 + (len - 1) % (left + 8));
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
    at += framing::LENGTH_PREFIX_LEN + len;
    if (at > bytes.size()) break;
  }
  tavrilo_fuzz::run(read_all(bytes, piece));
  return 0;
}
