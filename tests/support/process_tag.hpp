// A tag for the names a test process gives to what can outlive it: engine containers and images,
// files in the temporary directory. A test process that dies early (killed at its time limit, or
// the machine stopped) leaves them behind, and process ids come round again, so a name made of
// the process id alone can meet one of those leftovers later in the same run. The tag is the
// process id, which no living process shares, and a random part drawn once per process.
#pragma once

#include <string>

namespace velmora::testing {

const std::string& process_tag();

}  // namespace velmora::testing
