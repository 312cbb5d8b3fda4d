/*
 * Builds text labels from the CAPABILITIES list; with its two names, variant_label gives
 * "base+cloudlink+terminal".
 */
#include "parts/capabilities.hpp"

namespace velmora::parts::capabilities {

std::string joined(std::string_view separator) {
  std::string out;
  for (const auto name : CAPABILITIES) {
    // The separator goes before every name except the first.
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

std::string variant_label() { return "base+" + joined("+"); }

}  // namespace velmora::parts::capabilities
