// The agent's capability names, sent at login and printed by "version".
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace velmora::parts::capabilities {

inline constexpr std::array<std::string_view, 2> CAPABILITIES = {"cloudlink", "terminal"};

// "base+" and the capability names joined by "+".
std::string variant_label();

// The capability names joined by `separator`.
std::string joined(std::string_view separator);

}  // namespace velmora::parts::capabilities
