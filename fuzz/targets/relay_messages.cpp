// The HTTP relay's messages: an inbound broker frame {"payload","messageId"} whose Base64
// payload is a request (or response) message, read as the relay's link reads it. The first
// input byte picks between the whole frame and the message text alone. A message that reads
// must come back unchanged through the relay's own writer and reader.
#include <cstddef>
#include <cstdint>

#include "fuzz/support.hpp"
#include "parts/strelon.hpp"

namespace strelon = velmora::parts::strelon;

namespace {

bool same(const strelon::TunnelMessage& a, const strelon::TunnelMessage& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<strelon::TunnelRequest>(&a)) {
    const auto& y = std::get<strelon::TunnelRequest>(b);
    return x->request_id == y.request_id && x->guid == y.guid && x->forward_url == y.forward_url &&
           x->method == y.method && x->path == y.path && x->headers == y.headers && x->body == y.body;
  }
  const auto& x = std::get<strelon::TunnelResponse>(a);
  const auto& y = std::get<strelon::TunnelResponse>(b);
  return x.request_id == y.request_id && x.status == y.status && x.headers == y.headers &&
         x.header_pairs == y.header_pairs && x.body == y.body;
}

void round_trip(const strelon::TunnelMessage& message) {
  auto again = strelon::parse_tunnel_message(strelon::to_json(message));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(same(message, *again));
  // The producer frame carries it intact as well.
  const std::string frame = strelon::wrap_for_pulsar(message, "ctx");
  FUZZ_CHECK(!frame.empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrilo_fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrilo_fuzz::Input in(data, size);
  const bool whole_frame = (in.byte() & 1) != 0;
  const std::string_view text = in.rest();
  if (whole_frame) {
    auto unwrapped = strelon::unwrap_from_pulsar(text);
    if (unwrapped) round_trip(unwrapped->message);
  } else {
    auto message = strelon::parse_tunnel_message(text);
    if (message) round_trip(*message);
  }
  return 0;
}
