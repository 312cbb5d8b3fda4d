// A program's log-position file as the log shipping reads it from the disk, then the stored
// position as the log request and the line filter use it. A record that reads back is written
// out again and must read back the same; nothing may throw out of the reader.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/support.hpp"
#include "parts/cc/program_logs.hpp"
#include "parts/log_positions.hpp"

namespace positions = velmora::parts::program_logs;
namespace line = velmora::parts::cc::program_logs::line;

namespace {

constexpr const char* kProgram = "fuzzprogram";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrilo_fuzz::quiet_logs();
  positions::set_positions_directory_for_tests(tavrilo_fuzz::scratch_directory() / "log_positions");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrilo_fuzz::Input in(data, size);
  // The time of a log line to filter against the stored position, then the file's bytes.
  const std::string_view time = in.piece();
  const std::string_view text = in.rest();

  // An empty record is written when the file is missing, so the directory exists afterwards.
  const auto dir = positions::positions_directory();
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(positions::position_file(kProgram), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto loaded = positions::LogPositions::load(kProgram);
  auto parsed = positions::LogPositions::from_json(text);
  FUZZ_CHECK(loaded.ok() == parsed.ok());
  if (!parsed) return 0;
  FUZZ_CHECK(*loaded == *parsed);

  auto again = positions::LogPositions::from_json(parsed->to_json());
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *parsed);

  auto entry = parsed->last_position.find(kProgram);
  if (entry == parsed->last_position.end()) return 0;
  const std::string& stored = entry->second.timestamp;
  (void)line::parse_position(stored);
  (void)line::since_for_position(stored);
  (void)line::should_ship(stored, time);
  return 0;
}
