// The engine's whole reply to the raw authenticated pull, as the agent reads it after the
// exchange: status line, headers, a plain or chunked body of progress lines. The chunked
// decoding and the lossy UTF-8 reading are checked on their own as well: the decoded body is
// never longer than the input, and the lossy text is valid UTF-8 that keeps valid input as it
// is.
#include <cstddef>
#include <cstdint>

#include "fuzz/support.hpp"
#include "parts/deploy/docker.hpp"
#include "terminal/text.hpp"

namespace docker = velmora::parts::deploy::docker;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrilo_fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  (void)docker::handle_pull_response("registry.example/p1:1", reply);

  auto body = docker::decode_chunked_response(reply);
  if (body) FUZZ_CHECK(body->size() <= reply.size());

  const std::string text = docker::utf8_lossy(reply);
  FUZZ_CHECK(edge_terminal::text::is_valid_utf8(text));
  if (edge_terminal::text::is_valid_utf8(reply)) FUZZ_CHECK(text == reply);
  return 0;
}
