/*
 * Builds the tag once, on the first call, and returns that same string on every later call.
 */
#include "tests/support/process_tag.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <random>

namespace velmora::testing {

const std::string& process_tag() {
  // The process id, a hyphen, then one random draw in hex padded to eight digits, such as
  // "4121-0003f2a9".
  static const std::string tag = fmt::format("{}-{:08x}", ::getpid(), std::random_device{}());
  return tag;
}

}  // namespace velmora::testing
