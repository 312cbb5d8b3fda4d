// Small text helpers of the terminal library: UTF-8 checks and display forms.
#pragma once

#include <string>
#include <string_view>

namespace edge_terminal::text {

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or the length of the longest
// prefix of one that is valid so far, negated (-1 to -3), when the sequence is broken there.
int utf8_sequence_length(std::string_view s, std::size_t i);

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every broken UTF-8 sequence replaced by U+FFFD (one per maximal broken part).
std::string lossy_utf8(std::string_view s);

// `s` in double quotes with quotes, backslashes and control characters escaped, the way the
// debug form of a string is shown in log lines.
std::string quoted(std::string_view s);

}  // namespace edge_terminal::text
