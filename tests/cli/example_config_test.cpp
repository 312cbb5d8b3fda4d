// The example configuration of the README's first run (scripts/example-config.sh).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The agent writes the device's private key into this file: only its owner may read it,
// whatever the umask of the shell that made it; a file already there is left alone.
TEST(ExampleConfig, IsCreatedForItsOwnerOnlyAndNeverOverwritten) {
  const char* source = std::getenv("TAVRILO_SOURCE_DIR");
  ASSERT_TRUE(source);
  const std::string script = std::string(source) + "/scripts/example-config.sh";
  for (const char* umask : {"022", "002", "000"}) {
    std::string tmpl = (fs::temp_directory_path() / "tavrilo-example-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    const auto run = [&] {
      return velmora::platform::run_command(
          "sh", {"-c", std::string("umask ") + umask + " && exec bash \"$0\" \"$1\"", script, dir.string()});
    };
    const auto first = run();
    ASSERT_TRUE(first && first->success()) << umask << (first ? first->err : first.error().message);
    const fs::path config = dir / "config" / "default.yml";
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0) << umask;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << umask;
    const std::string text = contents(config);
    EXPECT_NE(text.find("agent_id:"), std::string::npos);
    EXPECT_NE(text.find("agent_secret:"), std::string::npos);

    std::ofstream(config) << "agent_id: mine\nagent_secret: kept\n";
    const auto second = run();
    ASSERT_TRUE(second && second->success());
    EXPECT_EQ(contents(config), "agent_id: mine\nagent_secret: kept\n");
    fs::remove_all(dir);
  }
}

}  // namespace
