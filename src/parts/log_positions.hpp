// Per-program record of how far a container's log has been shipped to the cloud, kept as one
// small JSON file per program under "/opt/tavrilo/programs/log_positions".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/result.hpp"

namespace velmora::parts::program_logs {

struct LogPositionData {
  // Signed decimal microseconds since the Unix epoch (UTC).
  std::string timestamp;

  bool operator==(const LogPositionData&) const = default;
};

struct LogPositions {
  // Keyed by program id; normally only the file's own program, other entries are kept.
  std::unordered_map<std::string, LogPositionData> last_position;
  // True while the tailing must not move the position forward.
  bool refresh_tailing = false;

  bool operator==(const LogPositions&) const = default;

  // Reads the program's file. A file that cannot be examined (missing, or a directory on the
  // way is missing) is replaced by an empty record, which is saved and returned. Reading
  // errors (malformed JSON, missing or repeated keys, wrong types, trailing garbage) are
  // returned as errors. Invalid program ids are refused without touching the disk. Blocking;
  // the agent's tasks use read_positions() and change_positions() below.
  static platform::Result<LogPositions> load(std::string_view program_id);

  // Writes the record atomically and durably (temporary file in the same directory, flushed,
  // renamed over the file, the directory flushed), file mode 0640; creates the directory with
  // mode 0750 when it is missing. Blocking.
  platform::Status save(std::string_view program_id) const;

  // Inserts or replaces the entry of program_id; refresh_tailing is left alone.
  void set_position(std::string program_id, LogPositionData data);

  // The compact file form: {"last_position":{"<id>":{"timestamp":"<digits>"}},"refresh_tailing":false}
  std::string to_json() const;
  static platform::Result<LogPositions> from_json(std::string_view text);
};

// The position files as the agent's tasks read and rewrite them. Each read or rewrite runs on the
// blocking pool (a save flushes to disk twice, which can take long on flash storage) and is
// awaited, and those of one program's file run one at a time, in the order they were asked for:
// no writer saves a record that another has replaced since it was read.

// The program's record, as LogPositions::load gives it (a missing file is created empty).
boost::asio::awaitable<platform::Result<LogPositions>> read_positions(std::string program_id);

// Alters a record; false when it left it as it was. Runs on the blocking pool.
using PositionsChange = std::function<bool(LogPositions&)>;

// Loads the program's record (an empty one when its file cannot be read), lets `change` alter it
// and saves it, without the entries of other programs (nobody reads those). A record that was
// read and that neither `change` nor that left as it was is not written again. A failed save is
// logged at debug level. True when the record was saved.
boost::asio::awaitable<bool> change_positions(std::string program_id, PositionsChange change);

// Microseconds since the Unix epoch of the current UTC time, as decimal text.
std::string now_position();

// The directory of the position files and the file of one program.
std::filesystem::path positions_directory();
std::filesystem::path position_file(std::string_view program_id);

// Test-only hook: moves the position files elsewhere; an empty path restores the default.
void set_positions_directory_for_tests(std::filesystem::path dir);

}  // namespace velmora::parts::program_logs
