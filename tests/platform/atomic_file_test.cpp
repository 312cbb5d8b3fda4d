/*
 * Tests write_file_atomically in a new temporary directory per test. The cases cover the file
 * mode, the owner, symlink chains, removal of temporaries left by killed writers, concurrent
 * writers, targets that cannot be written, and in-place rewriting when the directory cannot be
 * written. The fixture's SetUp creates a unique directory with mkdtemp. TearDown first gives the
 * owner full rights, because one test makes the directory read-only and remove_all would otherwise
 * fail. Calling names() after a write checks that no temporary file was left behind.
 */
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/child.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavrilo-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Undoes a chmod 0555 on the directory so its contents can be removed.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file-type bits.
    return st.st_mode & 07777;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Sorted, so tests can compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, ModeIsKeptForcedOrTakenForANewFile) {
  const struct {
    const char* name;
    int existing_mode;  // -1: no file yet
    // The first field is the mode for a newly created file; the optional second field forces a
    // mode even over an existing file's own.
    AtomicWriteOptions options;
    mode_t expected;
  } cases[] = {
      {"new file", -1, {0600, std::nullopt}, 0600},
      {"new file, forced", -1, {0600, 0640}, 0640},
      {"existing file keeps its mode", 0604, {0600, std::nullopt}, 0604},
      {"existing file, forced", 0600, {0644, 0640}, 0640},
  };
  for (const auto& c : cases) {
    const fs::path p = dir_ / "f.yml";
    // Each case starts with no file, or with one just made at the listed mode.
    fs::remove(p);
    if (c.existing_mode >= 0) {
      // The old content is longer than "new\n", so any leftover tail would show in the read below.
      put(p, "an older and longer content\n");
      ::chmod(p.c_str(), static_cast<mode_t>(c.existing_mode));
    }
    auto st = write_file_atomically(p, "new\n", c.options);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message;
    EXPECT_EQ(read(p), "new\n") << c.name;
    EXPECT_EQ(mode_of(p), c.expected) << c.name;
    EXPECT_EQ(names(), std::vector<std::string>{"f.yml"}) << c.name;
  }
}

TEST_F(AtomicFileTest, OwnerIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const fs::path p = dir_ / "owned";
  put(p, "old");
  // Only root can hand the file to another user; otherwise the test was skipped above.
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(write_file_atomically(p, "new").ok());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(read(p), "new");
}

TEST_F(AtomicFileTest, ALinkChainIsFollowedAndEveryLinkStays) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  put(dir_ / "b" / "real", "old");
  fs::create_symlink("../b/real", dir_ / "a" / "second");  // relative to its own directory
  fs::create_symlink(dir_ / "a" / "second", dir_ / "first");
  // A dangling link: writing through it creates the missing target, resolved relative to the
  // link's own directory.
  fs::create_symlink("missing", dir_ / "b" / "dangling");

  ASSERT_TRUE(write_file_atomically(dir_ / "first", "new").ok());
  ASSERT_TRUE(write_file_atomically(dir_ / "b" / "dangling", "made").ok());

  EXPECT_TRUE(fs::is_symlink(dir_ / "first"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "a" / "second"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "b" / "dangling"));
  EXPECT_EQ(read(dir_ / "b" / "real"), "new");
  EXPECT_EQ(read(dir_ / "b" / "missing"), "made");

  fs::create_symlink("loop2", dir_ / "loop1");
  fs::create_symlink("loop1", dir_ / "loop2");
  // A loop of links cannot be resolved, so the write fails.
  EXPECT_FALSE(write_file_atomically(dir_ / "loop1", "x").ok());
}

TEST_F(AtomicFileTest, StaleTemporariesGoAndThoseOfLiveWritersAndOtherFilesStay) {
  const fs::path p = dir_ / "conf.yml";
  put(p, "old");
  // Temporary files are this prefix plus a six-character suffix; three are made here to stand for
  // a killed writer's leftovers.
  const std::string prefix = temporary_file_prefix("conf.yml");
  for (const char* suffix : {"AAAAAA", "BBBBBB", "CCCCCC"}) put(dir_ / (prefix + suffix), "left by a killed writer");
  // A writer still at work holds the lock on its temporary file.
  const fs::path live = dir_ / (prefix + "LIVE00");
  put(live, "in progress");
  const int live_fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live_fd, 0);
  // The exclusive flock marks a temporary file as belonging to a writer still at work, so cleanup
  // must skip it.
  ASSERT_EQ(::flock(live_fd, LOCK_EX), 0);
  // Names that only look alike are somebody else's.
  put(dir_ / ".conf.yml.backup", "keep");
  // A seven-character suffix does not match the six-character pattern, so the file is kept.
  put(dir_ / (prefix + "LONGER1"), "keep");
  put(dir_ / (temporary_file_prefix("other.yml") + "DDDDDD"), "keep");

  ASSERT_TRUE(write_file_atomically(p, "new").ok());

  EXPECT_EQ(names(), (std::vector<std::string>{".conf.yml.backup", prefix + "LIVE00", prefix + "LONGER1",
                                               temporary_file_prefix("other.yml") + "DDDDDD", "conf.yml"}));
  ::close(live_fd);
  // With the lock released by close, the next write removes that temporary file too.
  ASSERT_TRUE(write_file_atomically(p, "newer").ok());
  EXPECT_FALSE(fs::exists(live));
  EXPECT_EQ(read(p), "newer");
}

TEST_F(AtomicFileTest, ConcurrentWritersAllSucceedAndLeaveOneWholeFile) {
  const fs::path p = dir_ / "shared.json";
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::vector<std::string> texts;
  // Each thread writes its own letter at its own length: 1000, 1100, ... 1700. A mixed or
  // truncated file would then match none of the texts.
  for (int t = 0; t < kThreads; ++t) texts.push_back(std::string(1000 + t * 100, static_cast<char>('a' + t)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (!write_file_atomically(p, texts[static_cast<std::size_t>(t)]).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The final content must be exactly one thread's whole text.
  EXPECT_NE(std::find(texts.begin(), texts.end(), read(p)), texts.end());
  EXPECT_EQ(names(), std::vector<std::string>{"shared.json"});
}

TEST_F(AtomicFileTest, WhatCannotBeReplacedIsAnError) {
  fs::create_directories(dir_ / "a-directory");
  // A directory cannot be replaced by a file.
  EXPECT_FALSE(write_file_atomically(dir_ / "a-directory", "x").ok());
  // No temporary file can be created where the parent directory does not exist.
  EXPECT_FALSE(write_file_atomically(dir_ / "no-such-dir" / "f", "x").ok());
}

// Root ignores permissions, so these run in a child as an unprivileged user.
TEST_F(AtomicFileTest, WithoutRightsOnTheDirectoryTheFileIsRewrittenInPlace) {
  const fs::path writable = dir_ / "writable";
  const fs::path read_only = dir_ / "read-only";
  put(writable, "an older and longer content");
  put(read_only, "kept");
  ::chmod(writable.c_str(), 0666);
  ::chmod(read_only.c_str(), 0444);
  ::chmod(dir_.c_str(), 0555);
  // Runs body in a child as an unprivileged user; the child exits 0 on success and 3 on failure,
  // and only a normal exit with 0 counts as true.
  const auto as_nobody = [](const std::function<bool()>& body) {
    const int status = velmora::testing::run_in_child([&] { return body() ? 0 : 3; }, velmora::testing::kNobody);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  // With the directory at 0555 no temporary file can be created, so the writable file is rewritten
  // in place: "short" replaces the longer old text and mode 0666 stays.
  EXPECT_TRUE(as_nobody([&] { return write_file_atomically(writable, "short").ok(); }));
  EXPECT_TRUE(as_nobody([&] { return !write_file_atomically(read_only, "changed").ok(); }));
  EXPECT_EQ(read(writable), "short");
  EXPECT_EQ(mode_of(writable), 0666u);
  EXPECT_EQ(names(), (std::vector<std::string>{"read-only", "writable"}));
  // A read-only file is left alone even where the directory would allow replacing it.
  ::chmod(dir_.c_str(), 0777);
  // Even with the directory open to all, a 0444 file is refused, not replaced.
  EXPECT_TRUE(as_nobody([&] { return !write_file_atomically(read_only, "changed").ok(); }));
  EXPECT_EQ(read(read_only), "kept");
}

}  // namespace
}  // namespace velmora::platform
