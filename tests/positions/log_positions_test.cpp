#include "parts/log_positions.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/docker/run_coro.hpp"

namespace fs = std::filesystem;
using velmora::parts::program_logs::change_positions;
using velmora::parts::program_logs::LogPositionData;
using velmora::parts::program_logs::LogPositions;
using velmora::parts::program_logs::PositionsChange;
using velmora::parts::program_logs::read_positions;
using velmora::parts::program_logs::set_positions_directory_for_tests;

namespace {

// What this test program flushes to disk, as seen from the file system at the moment of each
// flush, while recording is on.
struct Flush {
  fs::path path;     // what the descriptor names
  std::string text;  // its content then (files only)
  bool directory = false;
  std::string watched;  // the content of `watched_file` then
};

std::mutex flushes_mutex;
bool recording_flushes = false;
fs::path watched_file;
std::vector<Flush> flushes;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void note_flush(int fd) {
  std::lock_guard lock(flushes_mutex);
  if (!recording_flushes) return;
  char buf[PATH_MAX];
  const auto proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  if (n <= 0) return;
  Flush f{fs::path(std::string(buf, static_cast<std::size_t>(n)))};
  std::error_code ec;
  f.directory = fs::is_directory(f.path, ec);
  if (!f.directory) f.text = read_file(f.path);
  f.watched = read_file(watched_file);
  flushes.push_back(std::move(f));
}

}  // namespace

// Every flush of this program goes through here on its way to the C library's.
extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  note_flush(fd);
  return real(fd);
}

namespace {

class LogPositionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    root_ = fs::temp_directory_path() / ("positions-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    dir_ = root_ / "programs" / "log_positions";
    set_positions_directory_for_tests(dir_);
  }
  void TearDown() override {
    set_positions_directory_for_tests({});
    fs::remove_all(root_);
    ::umask(old_umask_);
  }

  // The file's inode: a save puts a new file in place.
  static ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string read(const fs::path& p) { return read_file(p); }
  void write(const std::string& id, const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / (id + ".json"), std::ios::binary) << text;
  }

  mode_t old_umask_{};
  fs::path root_;
  fs::path dir_;
};

TEST_F(LogPositionsTest, MissingFileAndDirectoryAreCreatedEmpty) {
  auto loaded = LogPositions::load("app-1");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_TRUE(loaded->last_position.empty());
  EXPECT_FALSE(loaded->refresh_tailing);
  EXPECT_EQ(mode_of(dir_), 0750u);
  EXPECT_EQ(mode_of(dir_ / "app-1.json"), 0640u);
  EXPECT_EQ(read(dir_ / "app-1.json"), R"({"last_position":{},"refresh_tailing":false})");
  // Only the record itself is left behind, no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

// Keys other than the record's own are ignored, repeated or not.
TEST_F(LogPositionsTest, ReadsStoredPositionAndFlag) {
  write("app",
        "{\"last_position\":{\"app\":{\"timestamp\":\"1700000000123456\",\"extra\":1,\"extra\":2}},"
        "\"ignored\":0,\"refresh_tailing\":true,\"ignored\":[1,{\"a\":2,\"a\":3}]}\n  ");
  auto loaded = LogPositions::load("app");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_TRUE(loaded->refresh_tailing);
  ASSERT_EQ(loaded->last_position.size(), 1u);
  EXPECT_EQ(loaded->last_position.at("app").timestamp, "1700000000123456");
}

TEST_F(LogPositionsTest, MalformedFilesAreReadingErrorsAndLeftAlone) {
  struct Case {
    const char* name;
    std::string text;
    const char* error_part;
  };
  const std::string deep_value = std::string(300, '[') + std::string(300, ']');
  const Case cases[] = {
      {"empty", "", "parse error"},
      {"truncated", R"({"last_position":{"app":{"timestamp":"12)", "parse error"},
      {"no refresh_tailing", R"({"last_position":{}})", "missing field `refresh_tailing`"},
      {"no last_position", R"({"refresh_tailing":false})", "missing field `last_position`"},
      {"no timestamp", R"({"last_position":{"app":{}},"refresh_tailing":false})", "missing field `timestamp`"},
      {"number timestamp", R"({"last_position":{"app":{"timestamp":12}},"refresh_tailing":false})",
       "expected a string"},
      {"string flag", R"({"last_position":{},"refresh_tailing":"false"})", "expected a boolean"},
      {"array map", R"({"last_position":[],"refresh_tailing":false})", "expected a map"},
      {"entry not a record", R"({"last_position":{"app":"1"},"refresh_tailing":false})",
       "expected struct LogPositionData"},
      {"not an object", R"("positions")", "expected struct LogPositions"},
      {"trailing garbage", R"({"last_position":{},"refresh_tailing":false}x)", "parse error"},
      {"second record", R"({"last_position":{},"refresh_tailing":false}{})", "parse error"},
      {"repeated field", R"({"last_position":{},"refresh_tailing":false,"refresh_tailing":true})",
       "duplicate field `refresh_tailing`"},
      {"repeated timestamp", R"({"last_position":{"app":{"timestamp":"1","timestamp":"2"}},"refresh_tailing":false})",
       "duplicate field `timestamp`"},
      {"repeated map", R"({"last_position":{},"last_position":{},"refresh_tailing":false})",
       "duplicate field `last_position`"},
      // Numbers beyond the range of a double are reading errors like any other.
      {"number overflow", "4e444", "number overflow"},
      {"number overflow inside", R"({"last_position":{},"refresh_tailing":false,"x":-4e444})", "number overflow"},
      // Nesting is refused beyond a fixed depth, even under a key the record ignores; a corrupt
      // file nested a million levels deep is one more reading error.
      {"nested deeper than the limit", R"({"last_position":{},"refresh_tailing":false,"x":)" + deep_value + "}",
       "nested deeper than 256 levels"},
      {"a million levels", std::string(1'000'000, '[') + std::string(1'000'000, ']'), "nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("app", c.text);
    auto loaded = LogPositions::load("app");
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().message.find(c.error_part), std::string::npos) << loaded.error().message;
    EXPECT_EQ(read(dir_ / "app.json"), c.text);
  }
}

TEST_F(LogPositionsTest, SetPositionReplacesAndSaveKeepsOtherEntries) {
  LogPositions rec;
  rec.set_position("app", LogPositionData{"1"});
  rec.set_position("app", LogPositionData{"-42"});
  ASSERT_EQ(rec.last_position.size(), 1u);
  EXPECT_EQ(rec.last_position.at("app").timestamp, "-42");
  EXPECT_EQ(rec.to_json(), R"({"last_position":{"app":{"timestamp":"-42"}},"refresh_tailing":false})");

  rec.set_position("other", LogPositionData{"7"});
  rec.refresh_tailing = true;
  ASSERT_TRUE(rec.save("app").ok());
  auto back = LogPositions::load("app");
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, rec);
}

TEST_F(LogPositionsTest, SaveTruncatesOldContentAndKeepsDirectoryMode) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::owner_all);
  write("app", std::string(500, ' ') + "{}");
  fs::permissions(dir_ / "app.json", fs::perms::owner_all | fs::perms::others_all);
  ASSERT_TRUE(LogPositions{}.save("app").ok());
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(dir_ / "app.json"), 0640u);
  EXPECT_EQ(read(dir_ / "app.json"), R"({"last_position":{},"refresh_tailing":false})");
}

// A process killed in the middle of saves leaves the previous record or the new one, never a
// broken or empty file, and the next save clears away the temporary files it left.
TEST_F(LogPositionsTest, SavesKilledMidwayLeaveAWholeRecordAndNoTemporaries) {
  LogPositions first;
  first.set_position("app", LogPositionData{"1"});
  ASSERT_TRUE(first.save("app").ok());
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      LogPositions record;
      for (long i = 2;; ++i) {
        record.set_position("app", LogPositionData{std::to_string(i)});
        (void)record.save("app");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 5));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto loaded = LogPositions::load("app");
    ASSERT_TRUE(loaded.ok()) << "round " << round << ": " << loaded.error().message;
    ASSERT_EQ(loaded->last_position.size(), 1u);
  }
  ASSERT_TRUE(LogPositions{}.save("app").ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
  EXPECT_EQ(read(dir_ / "app.json"), R"({"last_position":{},"refresh_tailing":false})");
}

// A save survives a power cut: the new record is on disk before it replaces the old one, and the
// directory, holding the replacement, is flushed after it. Both for a first record and for one
// that replaces another.
TEST_F(LogPositionsTest, ASaveIsOnDiskBeforeAndAfterItReplacesTheRecord) {
  const fs::path file = dir_ / "app.json";
  for (const char* position : {"1", "1718000000000000"}) {
    const std::string before = fs::exists(file) ? read(file) : std::string();
    LogPositions record;
    record.set_position("app", LogPositionData{position});
    {
      std::lock_guard lock(flushes_mutex);
      recording_flushes = true;
      watched_file = file;
      flushes.clear();
    }
    ASSERT_TRUE(record.save("app").ok());
    std::vector<Flush> seen;
    {
      std::lock_guard lock(flushes_mutex);
      recording_flushes = false;
      seen.swap(flushes);
    }
    const std::string after = read(file);
    ASSERT_NE(after, before);
    ASSERT_EQ(seen.size(), 2u) << position;
    // The temporary, holding the whole new record, while the file still holds the old one.
    EXPECT_EQ(seen[0].path.parent_path(), fs::canonical(dir_)) << position;
    EXPECT_NE(seen[0].path.filename(), "app.json") << position;
    EXPECT_FALSE(seen[0].directory);
    EXPECT_EQ(seen[0].text, after) << position;
    EXPECT_EQ(seen[0].watched, before) << position;
    // Then the directory, once the new record has taken the file's name.
    EXPECT_EQ(seen[1].path, fs::canonical(dir_)) << position;
    EXPECT_TRUE(seen[1].directory);
    EXPECT_EQ(seen[1].watched, after) << position;
  }
}

TEST_F(LogPositionsTest, SaveFailsWhenTheDirectoryCannotBeMade) {
  std::ofstream(root_ / "blocker") << "file";
  set_positions_directory_for_tests(root_ / "blocker" / "log_positions");
  EXPECT_FALSE(LogPositions{}.save("app").ok());
  EXPECT_FALSE(LogPositions::load("app").ok());
}

// Each flush to disk wears the device's flash storage: a record that a change leaves as it was is
// not written again. A file that cannot be read is replaced by what the change made of an empty
// record, and a missing one is written once, with the change in it.
TEST_F(LogPositionsTest, ChangesAreSavedUnlessTheyLeaveAReadRecordAsItWas) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    bool changes;
    bool saved;
    std::string after;
  };
  const std::string frozen = R"({"last_position":{"app":{"timestamp":"5"}},"refresh_tailing":true})";
  const std::string empty = R"({"last_position":{},"refresh_tailing":false})";
  const Case cases[] = {
      {"read, changed", frozen, true, true, R"({"last_position":{"app":{"timestamp":"5"}},"refresh_tailing":false})"},
      {"read, left as it was", frozen, false, false, frozen},
      {"malformed, left as it was", std::string("{oops"), false, true, empty},
      {"missing, left as it was", std::nullopt, false, true, empty},
      {"missing, changed", std::nullopt, true, true, R"({"last_position":{},"refresh_tailing":true})"},
      // Entries of other programs are read by nobody: they are left out of the next save, also of
      // one that changes nothing else.
      {"other programs' entries, left as it was",
       std::string(R"({"last_position":{"gone":{"timestamp":"1"},"app":{"timestamp":"5"},"x":{"timestamp":"2"}},)"
                   R"("refresh_tailing":true})"),
       false, true, frozen},
  };
  const fs::path file = dir_ / "app.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    if (c.file) write("app", *c.file);
    const ino_t before = inode_of(file);
    const bool changes = c.changes;
    PositionsChange change = [changes](LogPositions& record) {
      if (changes) record.refresh_tailing = !record.refresh_tailing;
      return changes;
    };
    {
      std::lock_guard lock(flushes_mutex);
      recording_flushes = true;
      watched_file = file;
      flushes.clear();
    }
    EXPECT_EQ(velmora::testing::run_coro(change_positions("app", std::move(change))), c.saved);
    std::size_t flushed = 0;
    {
      std::lock_guard lock(flushes_mutex);
      recording_flushes = false;
      flushed = flushes.size();
    }
    EXPECT_EQ(read(file), c.after);
    EXPECT_EQ(flushed, c.saved ? 2u : 0u);
    if (!c.saved) {
      EXPECT_EQ(inode_of(file), before);
    }
    // Reading gives the same record (and writes nothing, the file being there).
    auto loaded = velmora::testing::run_coro(read_positions("app"));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->to_json(), c.after);
  }
}

// A file grown to 3 MB with entries of other programs is read in time that grows linearly with
// it (a tenth of a second is the aim; a parser that goes over the entries again for each one
// takes minutes), and its next save writes the program's own entry alone.
TEST_F(LogPositionsTest, ABigFileIsReadInLinearTimeAndShrinksAtTheNextSave) {
  std::string text = R"({"last_position":{)";
  for (int i = 0; text.size() < 3'000'000; ++i) {
    text += "\"program-" + std::to_string(i) + R"(":{"timestamp":"17180000000)" + std::to_string(i % 100000) + "\"},";
  }
  text += R"("app":{"timestamp":"1718000000123456"}},"refresh_tailing":false})";
  write("app", text);

  const auto start = std::chrono::steady_clock::now();
  auto loaded = LogPositions::load("app");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_GT(loaded->last_position.size(), 50'000u);
  EXPECT_EQ(loaded->last_position.at("app").timestamp, "1718000000123456");
  EXPECT_LT(took, std::chrono::seconds(2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  PositionsChange change = [](LogPositions& record) {
    record.set_position("app", LogPositionData{"1718000000999999"});
    return true;
  };
  EXPECT_TRUE(velmora::testing::run_coro(change_positions("app", std::move(change))));
  EXPECT_EQ(read(dir_ / "app.json"),
            R"({"last_position":{"app":{"timestamp":"1718000000999999"}},"refresh_tailing":false})");
}

// The changes of one file run one after another, each on the record the one before saved, even
// when many are asked for at once: none is lost to another working from an older copy.
TEST_F(LogPositionsTest, ChangesOfOneFileAskedForAtOnceAreAllKept) {
  boost::asio::io_context loop;
  constexpr int kChanges = 24;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kChanges; ++i) {
    // Each change counts one more on what it read: a change made on a record read before another
    // change was saved loses a count.
    PositionsChange change = [](LogPositions& record) {
      auto it = record.last_position.find("app");
      const int count = it == record.last_position.end() ? 0 : std::stoi(it->second.timestamp);
      record.set_position("app", LogPositionData{std::to_string(count + 1)});
      return true;
    };
    done.push_back(boost::asio::co_spawn(loop, change_positions("app", std::move(change)), boost::asio::use_future));
  }
  loop.run();
  for (auto& d : done) EXPECT_TRUE(d.get());
  auto loaded = LogPositions::load("app");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded->last_position.at("app").timestamp, std::to_string(kChanges));
}

TEST_F(LogPositionsTest, InvalidProgramIdsNeverReachTheDisk) {
  for (const char* id : {"../escape", "", ".hidden", "a/b", "a b", "x\n"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(LogPositions::load(id).ok());
    EXPECT_FALSE(LogPositions{}.save(id).ok());
  }
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(fs::exists(root_ / "programs" / "escape.json"));
}

}  // namespace
