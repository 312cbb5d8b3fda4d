// The local state from the routing table: the real "ip" and a fake one first on PATH.
#include "parts/api/get_local_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/cloud/cloud_support.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::parts::api::get_local_state {
namespace {

using cloud_test::TempDir;
using cloud_test::write_file;

// Puts a directory first on PATH for the life of the object.
class ScopedPath {
 public:
  // The previous PATH is saved by value before it is replaced. An unset PATH is saved as the empty
  // string, so the destructor then leaves PATH set to empty rather than unset.
  explicit ScopedPath(const std::string& path) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Each test gets a fresh temporary directory. The bin directory is only created when fake_ip
// writes its script, because write_file creates parent directories, or when a test creates it
// explicitly.
class LocalStateFromIp : public ::testing::Test {
 protected:
  // A fake "ip" that records its arguments, prints `output` and exits with `status`.
  void fake_ip(const std::string& output_printf, int status) {
    const auto script = bin_ / "ip";
    // The output sits inside single quotes as printf's format, so printf turns a literal
    // backslash-n in the raw strings into a newline. Rewriting the script truncates it, so each
    // call replaces the previous fake.
    write_file(script, "#!/bin/sh\necho \"$@\" > \"" + (dir_ / "ip-args").string() + "\"\nprintf '" + output_printf +
                           "'\nexit " + std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
  }
  // The fake directory goes first and the rest of PATH is kept, so the shell and other tools still
  // resolve while "ip" finds the fake.
  std::string path_with_fake() const { return bin_.string() + ":" + std::getenv("PATH"); }

  TempDir dir_;
  // This relies on dir_ being declared above, since members are initialized in declaration order.
  std::filesystem::path bin_ = dir_ / "bin";
};

// This uses the system's own ip, so the table may be empty. It checks only that every entry has a
// destination and device, and that a success logs nothing.
TEST_F(LocalStateFromIp, RealRoutingTable) {
  testing::LogCapture logs;
  auto state = get_local_state();
  ASSERT_TRUE(state.ok()) << state.error().message;
  for (const auto& e : state->local_route_table) {
    EXPECT_FALSE(e.destination.empty());
    EXPECT_FALSE(e.device.empty());
  }
  EXPECT_TRUE(logs.lines().empty());
}

// A route without "gateway" comes out as null. Keys such as protocol, scope and flags are dropped,
// entries keep the order ip printed them, and the recorded arguments show the JSON route listing
// that was asked for.
TEST_F(LocalStateFromIp, RoutesInOutputOrder) {
  fake_ip(R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]},)"
          R"({"dst":"192.0.2.0/24","dev":"eth0","protocol":"kernel","scope":"link","flags":[]}]\n)",
          0);
  ScopedPath path(path_with_fake());
  auto state = get_local_state();
  ASSERT_TRUE(state.ok()) << state.error().message;
  EXPECT_EQ(to_json(*state), R"({"localRouteTable":[{"destination":"default","gateway":"192.0.2.1","device":"eth0"},)"
                             R"({"destination":"192.0.2.0/24","gateway":null,"device":"eth0"}]})");
  EXPECT_EQ(cloud_test::read_file(dir_ / "ip-args"), "--json route list\n");
}

TEST_F(LocalStateFromIp, UnusableOutputIsAFailure) {
  struct Case {
    const char* name;
    std::string output;
    int status;
  };
  const std::vector<Case> cases = {
      {"non-zero exit", R"([{"dst":"default","dev":"eth0"}])", 2},
      {"not JSON", "Object \"route\" is unknown, try \"ip help\".", 0},
      {"blackhole route without dev", R"([{"type":"blackhole","dst":"198.51.100.0/24","flags":[]}])", 0},
      {"not a list", R"({"dst":"default","dev":"eth0"})", 0},
      {"not UTF-8", R"([{"dst":"default","dev":"eth\377"}])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ip(c.output, c.status);
    ScopedPath path(path_with_fake());
    testing::LogCapture logs;
    // Every failing case must log exactly one line, and it must begin with the fixed error prefix.
    EXPECT_FALSE(get_local_state().ok());
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("ERROR: Could not get the local state: ", 0), 0u) << messages[0];
  }
}

TEST_F(LocalStateFromIp, MissingCommandIsAFailure) {
  std::filesystem::create_directories(bin_);
  // PATH holds only the empty bin directory, so no "ip" can be found at all.
  ScopedPath path(bin_.string());
  testing::LogCapture logs;
  EXPECT_FALSE(get_local_state().ok());
  EXPECT_EQ(logs.messages().size(), 1u);
}

}  // namespace
}  // namespace velmora::parts::api::get_local_state
