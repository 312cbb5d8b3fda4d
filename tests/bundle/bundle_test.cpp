// Bundle unpacking against archives made by real tools (Info-ZIP, Python's zipfile, a raw
// writer for zstd entries), served over real HTTP and HTTPS.
#include "parts/deploy/bundle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/timing.hpp"
#include "tests/fakes/fake_cloud.hpp"
#include "tests/fakes/test_pki.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::parts::deploy {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The zstd frames of the shared test data, one per frame format, and the text each decodes to.
fs::path zstd_testdata() {
  const char* source = std::getenv("TAVRILO_SOURCE_DIR");
  const fs::path beside = fs::path(source ? source : "/work/main") / ".." / "shared" / "testdata" / "zstd-legacy";
  return fs::exists(beside) ? beside : fs::path("/work/shared/testdata/zstd-legacy");
}

// The interpreter itself rather than a version-manager shim in front of it (much faster to start).
const std::string& python() {
  static const std::string path = [] {
    std::string out;
    if (FILE* p = ::popen("python3 -c 'import sys; print(sys.executable)'", "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.empty() ? std::string("python3") : out;
  }();
  return path;
}

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Writes zip archives entry by entry from raw parts, so that tests can give any name, any
// method number (93 for zstd) and any declared size or CRC.
constexpr const char* RAW_ZIP_WRITER = R"PY(
import json, struct, sys, zlib
layout = json.load(open(sys.argv[1]))
out, central = bytearray(), bytearray()
for e in layout["entries"]:
    name = bytes.fromhex(e["name"])
    plain = bytes.fromhex(e.get("plain", ""))
    data = bytes.fromhex(e["data"]) if "data" in e else plain
    crc = e.get("crc", zlib.crc32(plain))
    size = e.get("size", len(plain))
    method = e.get("method", 0)
    version = 63 if method == 93 else 20
    offset = len(out)
    out += struct.pack("<IHHHHHIIIHH", 0x04034b50, version, 0, method, 0, 0x21, crc, len(data), size, len(name), 0)
    out += name + data
    central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x031e, version, 0, method, 0, 0x21, crc,
                           len(data), size, len(name), 0, 0, 0, 0, 0o100644 << 16, offset)
    central += name
count = len(layout["entries"])
eocd = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, count, count, len(central), len(out), 0)
open(sys.argv[2], "wb").write(bytes(out + central + eocd))
)PY";

struct RawEntry {
  RawEntry(std::string n, std::string p, int m = 0, std::string d = {}, long long size = -1)
      : name(std::move(n)), plain(std::move(p)), method(m), data(std::move(d)), declared_size(size) {}
  std::string name;
  std::string plain;
  int method;
  std::string data;  // compressed bytes; the plain bytes when empty and method is 0
  long long declared_size;
};

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("bundle_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    programs_ = root_ / "programs";
    work_ = root_ / "work";
    fs::create_directories(programs_);
    fs::create_directories(work_);
    // Something beside the programs directory that no unpacking may touch.
    write_file(root_ / "outside.txt", "keep");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string raw_zip(const std::vector<RawEntry>& entries) {
    write_file(work_ / "rawzip.py", RAW_ZIP_WRITER);
    std::string layout = R"({"entries":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      layout += (i ? "," : "") + std::string(R"({"name":")") + hex(e.name) + R"(","plain":")" + hex(e.plain) +
                R"(","method":)" + std::to_string(e.method);
      if (!e.data.empty()) layout += R"(,"data":")" + hex(e.data) + "\"";
      if (e.declared_size >= 0) layout += R"(,"size":)" + std::to_string(e.declared_size);
      layout += "}";
    }
    layout += "]}";
    write_file(work_ / "layout.json", layout);
    const fs::path out = work_ / "raw.zip";
    sh(python() + " " + (work_ / "rawzip.py").string() + " " + (work_ / "layout.json").string() + " " + out.string());
    return read_file(out);
  }

  // A small tree to pack: a directory with a nested file, a top-level file, binary bytes.
  void make_tree(const fs::path& dir) {
    write_file(dir / "top.txt", "top level\n");
    write_file(dir / "sub" / "nested" / "deep.txt", std::string(5000, 'x') + "end\n");
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    write_file(dir / "sub" / "bin.dat", binary);
  }

  void expect_tree(const fs::path& dir) {
    EXPECT_EQ(read_file(dir / "top.txt"), "top level\n");
    EXPECT_EQ(read_file(dir / "sub" / "nested" / "deep.txt"), std::string(5000, 'x') + "end\n");
    EXPECT_EQ(read_file(dir / "sub" / "bin.dat").size(), 256u);
    EXPECT_EQ(read_file(root_ / "outside.txt"), "keep");
  }

  fs::path root_, programs_, work_;
};

TEST(ZipManagerPaths, TrailingSlashAndBasePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"registry.example", "registry.example/"},
      {"registry.example/", "registry.example/"},
      {"reg:5000\\", "reg:5000\\"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ZipManager::ensure_trailing_slash(in), out) << in;
  EXPECT_EQ(ZipManager().get_program_base_path(), "/opt/tavrilo/programs/");
  EXPECT_EQ(ZipManager("/tmp/elsewhere").get_program_base_path(), "/tmp/elsewhere/");
}

TEST(ZipManagerPaths, SafeEntryNames) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"./a/./b/", "a/b"},
      {"a/../b", "b"},
      {"a\\b", "a\\b"},  // a plain character on this system
      {"../evil.sh", std::nullopt},
      {"a/../../evil.sh", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\windows\\x", std::nullopt},
      {"C:/x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    auto safe = safe_entry_name(name);
    ASSERT_EQ(safe.has_value(), expected.has_value()) << name;
    if (expected) {
      EXPECT_EQ(safe->string(), *expected) << name;
    }
  }
}

TEST_F(BundleTest, RecreateDirectory) {
  write_file(programs_ / "p1" / "old" / "file.txt", "old");
  ASSERT_TRUE(ZipManager::recreate_directory(programs_ / "p1").ok());
  EXPECT_TRUE(fs::is_directory(programs_ / "p1"));
  EXPECT_TRUE(fs::is_empty(programs_ / "p1"));
  // A missing parent is not created.
  auto missing = ZipManager::recreate_directory(root_ / "no" / "such");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

// Archives made by the usual tools, with every compression method they offer.
TEST_F(BundleTest, UnpacksArchivesFromRealTools) {
  make_tree(work_ / "tree");
  const std::string tree = (work_ / "tree").string();
  const std::pair<std::string, std::string> makers[] = {
      {"zip stored", "cd " + tree + " && zip -q -r -0 {out} ."},
      {"zip deflate", "cd " + tree + " && zip -q -r {out} ."},
      {"zip bzip2", "cd " + tree + " && zip -q -r -Z bzip2 {out} ."},
      {"zip without directory entries", "cd " + tree + " && zip -q -r -D {out} ."},
      {"python stored", "cd " + tree + " && " + python() +
                            " -c \"import zipfile,os\nwith zipfile.ZipFile('{out}','w',"
                            "zipfile.ZIP_STORED) as z:\n for d,_,fs in os.walk('.'):\n  for f in fs: "
                            "z.write(os.path.join(d,f))\""},
      {"python deflate", "cd " + tree + " && " + python() +
                             " -c \"import zipfile,os\nwith zipfile.ZipFile('{out}','w',"
                             "zipfile.ZIP_DEFLATED) as z:\n for d,_,fs in os.walk('.'):\n  for f in fs: "
                             "z.write(os.path.join(d,f))\""},
      {"python bzip2", "cd " + tree + " && " + python() +
                           " -c \"import zipfile,os\nwith zipfile.ZipFile('{out}','w',"
                           "zipfile.ZIP_BZIP2) as z:\n for d,_,fs in os.walk('.'):\n  for f in fs: "
                           "z.write(os.path.join(d,f))\""},
  };
  int n = 0;
  for (auto [label, command] : makers) {
    SCOPED_TRACE(label);
    const fs::path out = work_ / ("bundle" + std::to_string(n++) + ".zip");
    command.replace(command.find("{out}"), 5, out.string());
    sh(command);
    LogCapture logs;
    ASSERT_TRUE(ZipManager(programs_).extract_zip("app-1", read_file(out)).ok());
    expect_tree(programs_ / "app-1");
    EXPECT_TRUE(logs.contains("INFO: File extraction complete for program app-1"));
  }
}

// zstd entries (method 93) in every frame format from v0.4 to the current one.
TEST_F(BundleTest, UnpacksZstdEntriesInLegacyAndCurrentFrames) {
  const fs::path shared = zstd_testdata();
  const std::string expected = read_file(shared / "expected.txt");
  ASSERT_EQ(expected.size(), 239u);
  std::vector<RawEntry> entries;
  for (const char* v : {"04", "05", "06", "07", "08"}) {
    entries.push_back(
        {std::string("v") + v + ".txt", expected, 93, read_file(shared / ("frame_v" + std::string(v) + ".zst"))});
  }
  ASSERT_TRUE(ZipManager(programs_).extract_zip("p1", raw_zip(entries)).ok());
  for (const char* v : {"04", "05", "06", "07", "08"}) {
    EXPECT_EQ(read_file(programs_ / "p1" / (std::string("v") + v + ".txt")), expected) << v;
  }
}

TEST_F(BundleTest, MainPathLogLines) {
  const std::string archive = raw_zip({{"dir/", ""}, {"dir/a.txt", "A"}, {"../evil.sh", "evil"}, {"b/c/d.txt", "D"}});
  LogCapture logs;
  ASSERT_TRUE(ZipManager(programs_).extract_zip("p1", archive).ok());
  const std::string dir = (programs_ / "p1").string();
  const std::vector<std::string> expected = {
      "INFO: Preparing bundle directory at '" + dir + "'",
      "INFO: Starting file extraction to '" + dir + "' for program p1",
      "INFO: Creating directory: '" + dir + "/dir' for program p1",
      "INFO: Extracting file: '" + dir + "/dir/a.txt' for program p1",
      "INFO: Skipping potentially unsafe or invalid path in zip: '../evil.sh' for program p1",
      "INFO: Extracting file: '" + dir + "/b/c/d.txt' for program p1",
      "INFO: File extraction complete for program p1",
  };
  EXPECT_EQ(logs.messages(), expected);
  EXPECT_EQ(read_file(programs_ / "p1" / "b" / "c" / "d.txt"), "D");
  EXPECT_FALSE(fs::exists(programs_ / "evil.sh"));
}

// Names that would leave the program's directory are skipped; the other entries are written.
TEST_F(BundleTest, SkipsUnsafeNames) {
  const std::string archive = raw_zip({{"/abs.txt", "x"},
                                       {"../../outside.txt", "overwritten"},
                                       {"a/../../evil.sh", "x"},
                                       {std::string("nul\0.txt", 8), "x"},
                                       {"C:/drive.txt", "x"},
                                       {"good.txt", "good"}});
  LogCapture logs;
  ASSERT_TRUE(ZipManager(programs_).extract_zip("p1", archive).ok());
  EXPECT_EQ(read_file(programs_ / "p1" / "good.txt"), "good");
  EXPECT_EQ(read_file(root_ / "outside.txt"), "keep");
  EXPECT_FALSE(fs::exists("/abs.txt"));
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root_)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "evil.sh"), 0);
  EXPECT_TRUE(logs.contains("INFO: Skipping potentially unsafe or invalid path in zip: 'nul\\0.txt' for program p1"));
  EXPECT_TRUE(logs.contains("INFO: Skipping potentially unsafe or invalid path in zip: '/abs.txt' for program p1"));
}

TEST_F(BundleTest, RedeploymentReplacesTheOldTree) {
  ZipManager zm(programs_);
  ASSERT_TRUE(zm.extract_zip("p1", raw_zip({{"old.txt", "old"}, {"both.txt", "1"}})).ok());
  ASSERT_TRUE(zm.extract_zip("p1", raw_zip({{"both.txt", "2"}})).ok());
  EXPECT_FALSE(fs::exists(programs_ / "p1" / "old.txt"));
  EXPECT_EQ(read_file(programs_ / "p1" / "both.txt"), "2");
}

// Each broken input fails with its own line, after the old tree is already gone.
TEST_F(BundleTest, BrokenArchivesFailWithTheirLine) {
  // A deflated entry whose compressed bytes are damaged.
  sh("cd " + work_.string() + " && " + python() +
     " -c \"import zipfile\nwith zipfile.ZipFile('d.zip','w',"
     "zipfile.ZIP_DEFLATED) as z: z.writestr('t.txt', ''.join(str(i) for i in range(3000)))\"");
  std::string damaged = read_file(work_ / "d.zip");
  for (std::size_t i = 30 + 5 + 10; i < 30 + 5 + 40; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  const std::string valid = raw_zip({{"a.txt", std::string(1000, 'a')}, {"b.txt", "b"}});
  const std::string expected_text = read_file(zstd_testdata() / "expected.txt");
  const std::string v8 = read_file(zstd_testdata() / "frame_v08.zst");
  std::string bad_frame = v8;
  bad_frame[bad_frame.size() / 2] ^= 0x33;

  const fs::path dir = programs_ / "p1";
  struct Case {
    std::string label;
    std::string archive;
    std::string line;  // prefix of the ERROR message
  };
  const Case cases[] = {
      {"not a zip", "this is not a zip archive at all", "ERROR: Failed to open ZIP archive for program p1: "},
      {"truncated", valid.substr(0, valid.size() / 2), "ERROR: Failed to open ZIP archive for program p1: "},
      {"damaged deflate", damaged, "ERROR: Failed to copy content to file '" + (dir / "t.txt").string() + "': "},
      {"damaged zstd", raw_zip({{"z.txt", expected_text, 93, bad_frame}}),
       "ERROR: Failed to copy content to file '" + (dir / "z.txt").string() + "': "},
      {"zstd larger than declared", raw_zip({{"z.txt", expected_text, 93, v8, 10}}),
       "ERROR: Failed to copy content to file '" + (dir / "z.txt").string() +
           "': entry is larger than its declared size"},
      {"unknown method", raw_zip({{"x.txt", "x", 14, "xx"}}),
       "ERROR: Failed to get file at index 0 from zip for program p1: "},
      {"file in place of a directory", raw_zip({{"a", "file"}, {"a/b.txt", "b"}}),
       "ERROR: Failed to create file '" + (dir / "a" / "b.txt").string() + "': Not a directory"},
      {"directory in place of a file", raw_zip({{"a/", ""}, {"a", "file"}}),
       "ERROR: Failed to create file '" + (dir / "a").string() + "': Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(dir / "stale.txt", "stale");
    LogCapture logs;
    auto result = ZipManager(programs_).extract_zip("p1", c.archive);
    ASSERT_FALSE(result.ok());
    std::vector<std::string> errors;
    for (const auto& m : logs.messages()) {
      if (m.rfind("ERROR: ", 0) == 0) errors.push_back(m);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.line, 0), 0u) << errors[0];
    EXPECT_EQ(result.error().message, errors[0].substr(7));
    EXPECT_FALSE(fs::exists(dir / "stale.txt"));
    EXPECT_FALSE(logs.contains("INFO: File extraction complete for program p1"));
  }
  EXPECT_EQ(read_file(root_ / "outside.txt"), "keep");
}

TEST_F(BundleTest, MissingProgramsDirectory) {
  LogCapture logs;
  const fs::path gone = root_ / "gone";
  auto result = ZipManager(gone).extract_zip("p1", raw_zip({{"a.txt", "a"}}));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(
      logs.contains("ERROR: Failed to recreate directory '" + (gone / "p1").string() + "': No such file or directory"));
  EXPECT_FALSE(fs::exists(gone));
}

// Ids that are not plain names, that name the agent's own directory of log positions, or that
// the engine would refuse as container names are refused before anything is removed or
// downloaded.
TEST_F(BundleTest, RefusesUnusableProgramIds) {
  write_file(programs_ / "victim" / "data.txt", "data");
  write_file(programs_ / "victim" / "log_positions" / "p1.json", "{}");
  fakes::test_pki();
  fakes::FakeCloud server;
  const std::string archive = raw_zip({{"a.txt", "a"}});
  server.set_answer("GET", "/bundle.zip", fakes::CloudAnswer{200, {}, archive});
  for (const std::string id : {"", "/abs", "..", "../victim", "victim/..", "a/b", ".hidden", "log_positions", "a"}) {
    SCOPED_TRACE(id);
    LogCapture logs;
    EXPECT_FALSE(
        run(ZipManager(programs_ / "victim").download_and_extract_zip(id, server.base_url() + "/bundle.zip")).ok());
    EXPECT_FALSE(ZipManager(programs_ / "victim").extract_zip(id, archive).ok());
    EXPECT_FALSE(logs.contains("INFO: About to process bundle file for program " + id));
  }
  EXPECT_EQ(read_file(programs_ / "victim" / "data.txt"), "data");
  EXPECT_EQ(read_file(programs_ / "victim" / "log_positions" / "p1.json"), "{}");
  EXPECT_FALSE(fs::exists(programs_ / "victim" / "a"));
  EXPECT_TRUE(server.requests().empty());
}

// A local HTTP server on an ephemeral port: Python's http.server over a directory.
class PythonHttpServer {
 public:
  explicit PythonHttpServer(const fs::path& dir) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execlp(python().c_str(), "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
               dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
    const auto at = line.find(" port ");
    if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + 6);
  }
  ~PythonHttpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(BundleTest, DownloadsOverHttpAndHttps) {
  make_tree(work_ / "tree");
  fs::create_directories(work_ / "serve");
  sh("cd " + (work_ / "tree").string() + " && zip -q -r " + (work_ / "serve" / "b.zip").string() + " .");
  PythonHttpServer http(work_ / "serve");
  ASSERT_GT(http.port(), 0);
  {
    LogCapture logs;
    ASSERT_TRUE(run(ZipManager(programs_).download_and_extract_zip("web", http.url("/b.zip"))).ok());
    expect_tree(programs_ / "web");
    const auto messages = logs.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], "INFO: About to process bundle file for program web");
    EXPECT_EQ(messages[1], "INFO: Bundle downloaded successfully for program web");
  }
  {
    fakes::test_pki();
    fakes::FakeCloud https;
    https.set_answer("GET", "/files/b.zip", fakes::CloudAnswer{200, {}, read_file(work_ / "serve" / "b.zip")});
    ASSERT_TRUE(run(ZipManager(programs_).download_and_extract_zip(
                        "secure", https.base_url() + "/files/b.zip?X-Amz-Signature=abc"))
                    .ok());
    expect_tree(programs_ / "secure");
  }
}

TEST_F(BundleTest, FailedDownloads) {
  fs::create_directories(work_ / "serve");
  PythonHttpServer http(work_ / "serve");
  ASSERT_GT(http.port(), 0);
  write_file(programs_ / "p1" / "kept.txt", "kept");

  // A port on which nothing listens: a closed server's.
  int closed_port;
  {
    PythonHttpServer gone(work_ / "serve");
    closed_port = gone.port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/b.zip";
  struct Case {
    std::string url;
    std::string line;  // prefix of the ERROR message
  };
  const Case cases[] = {
      {http.url("/missing.zip"),
       "ERROR: Failed to download ZIP: " + http.url("/missing.zip") + " returned status 404 Not Found"},
      {http.url("/missing.zip?token=secret"),
       "ERROR: Failed to download ZIP: " + http.url("/missing.zip") + " returned status 404 Not Found"},
      {refused, "ERROR: Failed to download ZIP from " + refused + ": "},
      {"not a url", "ERROR: Failed to download ZIP from not a url: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture logs;
    ASSERT_FALSE(run(ZipManager(programs_).download_and_extract_zip("p1", c.url)).ok());
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "INFO: About to process bundle file for program p1");
    EXPECT_EQ(messages[1].rfind(c.line, 0), 0u) << messages[1];
    EXPECT_EQ(messages[1].find("secret"), std::string::npos);
  }
  // Nothing was touched before the download succeeded.
  EXPECT_EQ(read_file(programs_ / "p1" / "kept.txt"), "kept");
}

// A plain-TCP server for one download: reads the request head, writes the given bytes, then
// either closes the connection or keeps it open and silent until the client lets go.
class StallingServer {
 public:
  StallingServer(std::string bytes, bool close_after) {
    thread_ = std::thread([this, bytes = std::move(bytes), close_after] {
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket);
      std::string head;
      boost::system::error_code ec;
      boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
      if (!bytes.empty()) boost::asio::write(socket, boost::asio::buffer(bytes), ec);
      if (close_after) return;
      char sink[64];
      while (!ec) socket.read_some(boost::asio::buffer(sink), ec);
    });
  }
  ~StallingServer() { thread_.join(); }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/b.zip?sig=secret";
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // The given line with {url} (the address as the log shows it) and {origin} filled in.
  std::string fill(std::string line) const {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{url}", origin() + "/b.zip"},
                                     std::pair<std::string, std::string>{"{origin}", origin()}}) {
      if (auto at = line.find(key); at != std::string::npos) line.replace(at, key.size(), value);
    }
    return line;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread_;
};

// A server that stops sending fails the download after the inactivity limit (120 s, scaled
// down here) instead of holding the deployment for ever; a body that cannot be read has a line
// of its own.
TEST_F(BundleTest, StalledOrCutDownloadsFailWithTheirLines) {
  platform::timing::set_scale_for_tests(0.002);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 1000\r\n\r\nPK";
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
    std::string line;  // the ERROR message; {url} and {origin} stand for the server's
  };
  const Case cases[] = {
      {"silent after two bytes of the body", head, false,
       "ERROR: Failed to read bytes from HTTP response: read answer body from {origin}: timed out"},
      {"silent before the head", "", false,
       "ERROR: Failed to download ZIP from {url}: read answer from {origin}: timed out"},
      {"closed after two bytes of the body", head, true,
       "ERROR: Failed to read bytes from HTTP response: read answer body from {origin}: partial message"},
  };
  write_file(programs_ / "p1" / "kept.txt", "kept");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallingServer server(c.bytes, c.close_after);
    LogCapture logs;
    boost::asio::io_context io;
    std::optional<platform::Status> result;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          result.emplace(co_await ZipManager(programs_).download_and_extract_zip("p1", server.url()));
        },
        boost::asio::detached);
    // Bounded, so that a download that never ends fails the test instead of hanging it.
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(result.has_value()) << "the download did not end";
    EXPECT_FALSE(result->ok());
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{"INFO: About to process bundle file for program p1", server.fill(c.line)}));
  }
  EXPECT_EQ(read_file(programs_ / "p1" / "kept.txt"), "kept");
  platform::timing::set_scale_for_tests(1.0);
}

}  // namespace
}  // namespace velmora::parts::deploy
