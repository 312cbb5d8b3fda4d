// The program id check that guards engine paths, files and channel names.
#include "parts/program_id.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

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

}  // namespace
