// The one check a program id passes before it names anything outside the process: a Docker
// request path, a bundle directory, a log-position file or a program channel. A valid id is a
// valid container name: a letter or digit, then at least one more of letters, digits, '_', '.'
// or '-' (the engine refuses one-character names), and no longer than MAX_LENGTH. An id that
// names a directory the agent keeps beside the programs' bundle directories ("log_positions") is
// refused as well: its bundle directory would be that directory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::parts::program_id {

// The longest id: every name made from an id must fit in one file-name component (255 bytes).
// The program-log channel "program-log-channel-<id>" adds the most to it (20); a log position's
// temporary file ".<id>.json.tmp.XXXXXX" adds 17, a bundle's ".<id>.new-XXXXXX" 12.
inline constexpr std::size_t MAX_LENGTH = 255 - 20;

bool is_valid(std::string_view id);

// The id in a form that is safe to print in a log line: printable ASCII is kept, every other
// byte is written as \xNN, and very long ids are cut.
std::string printable(std::string_view id);

// is_valid(), logging ERROR "Refusing invalid program id '{}' for {}." (printable id, what was
// asked) when it fails.
bool check(std::string_view id, std::string_view action);

}  // namespace velmora::parts::program_id
