// The program id check that guards engine paths, files and channel names.
#include "parts/program_id.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "channel_manager/api_response.hpp"
#include "parts/deploy/bundle.hpp"
#include "parts/log_positions.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stored_zip.hpp"

namespace program_id = velmora::parts::program_id;

namespace {

TEST(ProgramId, ValidContainerNamesOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"ab", true},
      {"7z", true},
      {"app-1_v2.0", true},
      {"log_positions.x", true},
      {"log_positions2", true},
      {"A.B-C_D", true},
      {"", false},
      // The engine refuses one-character container names.
      {"a", false},
      {"7", false},
      // The directory of the log-position files sits beside the bundle directories.
      {"log_positions", false},
      {"-app", false},
      {"_app", false},
      {".app", false},
      {"..", false},
      {"a/b", false},
      {"a b", false},
      {"app?x=1", false},
      {"app%2F", false},
      {std::string("ap\0p", 4), false},
      {"caf\xc3\xa9", false},
      {"app\n", false},
      // Every name made from an id (".<id>.new-XXXXXX", ".<id>.json.tmp.XXXXXX",
      // "program-log-channel-<id>") must fit in one file-name component of 255 bytes.
      {std::string(235, 'a'), true},
      {std::string(236, 'a'), false},
      {std::string(250, 'a'), false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(program_id::is_valid(id), valid) << program_id::printable(id);
}

TEST(ProgramId, RefusalLineCannotForgeLogLines) {
  velmora::testing::LogCapture logs;
  EXPECT_FALSE(program_id::check("x\nINFO: forged", "deploying it"));
  EXPECT_TRUE(program_id::check("ok-id", "deploying it"));
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"ERROR: Refusing invalid program id 'x\\x0aINFO: forged' for deploying it."});
  EXPECT_EQ(program_id::printable(std::string(200, 'a')), std::string(128, 'a') + "...");
}

// The longest id works wherever an id names something: its bundle is unpacked beside its
// directory and swapped in, its log position is saved, its channel name is a name.
TEST(ProgramId, TheLongestIdFitsEveryNameMadeFromIt) {
  namespace fs = std::filesystem;
  velmora::testing::LogCapture logs;
  const std::string longest(235, 'a');
  ASSERT_TRUE(program_id::is_valid(longest));
  const fs::path root = fs::temp_directory_path() / ("program_id_test_" + std::to_string(::getpid()));
  fs::create_directories(root / "programs");
  const std::string archive = velmora::testing::stored_zip(1, [](std::size_t) {
    return std::pair{std::string("a.txt"), std::string("a")};
  });
  const auto unpacked = velmora::parts::deploy::ZipManager(root / "programs").extract_zip(longest, archive);
  EXPECT_TRUE(unpacked.ok()) << unpacked.error().message;
  EXPECT_TRUE(fs::exists(root / "programs" / longest / "a.txt"));

  velmora::parts::program_logs::set_positions_directory_for_tests(root / "positions");
  fs::create_directories(root / "positions");
  const auto saved = velmora::parts::program_logs::LogPositions{}.save(longest);
  EXPECT_TRUE(saved.ok()) << saved.error().message;
  velmora::parts::program_logs::set_positions_directory_for_tests({});
  EXPECT_LE(velmora::channel_manager::program_channel_name(longest).size(), static_cast<std::size_t>(NAME_MAX));
  fs::remove_all(root);
}

}  // namespace
