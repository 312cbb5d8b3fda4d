// Bundle unpacking against archives made by real tools (Info-ZIP, Python's zipfile, a raw
// writer for zstd entries), served over real HTTP and HTTPS.
#include "parts/deploy/bundle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/timing.hpp"
#include "tests/fakes/fake_cloud.hpp"
#include "tests/fakes/test_pki.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stored_zip.hpp"
#include "tests/support/tree_snapshot.hpp"
#include "tests/support/zip_bomb.hpp"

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

// Each broken input fails with its own line; the old tree stays.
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
    EXPECT_EQ(read_file(dir / "stale.txt"), "stale");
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

// Ids that are not plain names, that name the agent's own directory of log positions, that
// the engine would refuse as container names, or that are too long for the names made from
// them (".<id>.new-XXXXXX" beside the program's directory) are refused before anything is
// removed or downloaded.
TEST_F(BundleTest, RefusesUnusableProgramIds) {
  write_file(programs_ / "victim" / "data.txt", "data");
  write_file(programs_ / "victim" / "log_positions" / "p1.json", "{}");
  fakes::test_pki();
  fakes::FakeCloud server;
  const std::string archive = raw_zip({{"a.txt", "a"}});
  server.set_answer("GET", "/bundle.zip", fakes::CloudAnswer{200, {}, archive});
  for (const std::string& id : {std::string(), std::string("/abs"), std::string(".."), std::string("../victim"),
                                std::string("victim/.."), std::string("a/b"), std::string(".hidden"),
                                std::string("log_positions"), std::string("a"), std::string(250, 'a')}) {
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

TEST_F(BundleTest, DownloadsOverHttps) {
  make_tree(work_ / "tree");
  sh("cd " + (work_ / "tree").string() + " && zip -q -r " + (work_ / "b.zip").string() + " .");
  fakes::test_pki();
  fakes::FakeCloud https;
  https.set_answer("GET", "/files/b.zip", fakes::CloudAnswer{200, {}, read_file(work_ / "b.zip")});
  for (const std::string id : {"web", "secure"}) {
    SCOPED_TRACE(id);
    LogCapture logs;
    auto staged =
        run(ZipManager(programs_).download_and_extract_zip(id, https.base_url() + "/files/b.zip?X-Amz-Signature=abc"));
    ASSERT_TRUE(staged.ok());
    EXPECT_FALSE(fs::exists(programs_ / id));
    ASSERT_TRUE((*staged)->swap_in().ok());
    expect_tree(programs_ / id);
    const auto messages = logs.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], "INFO: About to process bundle file for program " + id);
    EXPECT_EQ(messages[1], "INFO: Bundle downloaded successfully for program " + id);
  }
}

TEST_F(BundleTest, FailedDownloads) {
  fakes::test_pki();
  fakes::FakeCloud https;
  write_file(programs_ / "p1" / "kept.txt", "kept");

  // A port on which nothing listens: a closed server's.
  int closed_port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor gone(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = gone.local_endpoint().port();
  }
  const std::string refused = "https://127.0.0.1:" + std::to_string(closed_port) + "/b.zip";
  const std::string missing = https.base_url() + "/missing.zip";
  struct Case {
    std::string url;
    std::string line;  // prefix of the ERROR message
  };
  const Case cases[] = {
      {missing, "ERROR: Failed to download ZIP: " + missing + " returned status 404 Not Found"},
      {missing + "?token=secret", "ERROR: Failed to download ZIP: " + missing + " returned status 404 Not Found"},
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

// A TLS server (the test PKI's certificate) for one download: reads the request head, writes
// the given bytes, then either ends the connection or keeps it open and silent until the
// client lets go.
class StallingServer {
 public:
  StallingServer(std::string bytes, bool close_after) {
    tls_.use_certificate_chain_file(fakes::test_pki().server_cert.string());
    tls_.use_private_key_file(fakes::test_pki().server_key.string(), boost::asio::ssl::context::pem);
    thread_ = std::thread([this, bytes = std::move(bytes), close_after] {
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io_, tls_);
      acceptor_.accept(stream.lowest_layer());
      boost::system::error_code ec;
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      std::string head;
      boost::asio::read_until(stream, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
      if (!bytes.empty()) boost::asio::write(stream, boost::asio::buffer(bytes), ec);
      if (close_after) {
        stream.shutdown(ec);
        return;
      }
      char sink[64];
      while (!ec) stream.read_some(boost::asio::buffer(sink), ec);
    });
  }
  ~StallingServer() { thread_.join(); }
  std::string url() const { return origin() + "/b.zip?sig=secret"; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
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
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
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
    std::optional<platform::Result<std::shared_ptr<StagedBundle>>> result;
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

using velmora::testing::tree_snapshot;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A program's directory as a running program leaves it: the bundle's files and what the program
// wrote itself (a link, an executable, an empty directory).
void make_running_program(const fs::path& dir) {
  write_file(dir / "init.py", "print('v1')\n");
  write_file(dir / "lib" / "util.py", "X = 1\n");
  std::string blob;
  for (int i = 0; i < 70000; ++i) blob += static_cast<char>(i * 7);
  write_file(dir / "data" / "blob.bin", blob);
  write_file(dir / "run.sh", "#!/bin/sh\n");
  fs::permissions(dir / "run.sh", fs::perms::owner_all);
  fs::create_directories(dir / "cache" / "empty");
  fs::create_symlink("lib/util.py", dir / "current");
}

// The archive of a single entry written by Python's zipfile with the given method.
std::string python_zip(const fs::path& work, const std::string& name, const std::string& python_bytes,
                       const std::string& method) {
  const fs::path out = work / ("py_" + method + ".zip");
  fs::remove(out);
  const std::string command = python() + " -c \"import zipfile\nwith zipfile.ZipFile('" + out.string() +
                              "','w',zipfile." + method + ") as z: z.writestr('" + name + "', " + python_bytes + ")\"";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(out);
}

// A bundle that cannot be unpacked whole, whatever the reason, leaves the program's directory
// exactly as it was, and nothing else behind.
TEST_F(BundleTest, AFailedBundleLeavesTheOldProgramDirectoryByteForByte) {
  const fs::path dir = programs_ / "p1";
  make_running_program(dir);
  const auto before = tree_snapshot(dir);
  // Good entries first, so that the failure comes after files were written.
  std::string damaged = raw_zip({{"init.py", "print('v2')\n"}, {"lib/new.py", "new"}, {"z.txt", "zzz"}});
  damaged.replace(damaged.find("zzz"), 3, "ZZZ");  // the last entry's content no longer matches its CRC
  const std::pair<std::string, std::string> cases[] = {
      {"a captive portal's page", "<html><body>Please log in to the hotel network</body></html>"},
      {"an empty answer", ""},
      {"a cut-off archive", raw_zip({{"init.py", "print('v2')\n"}}).substr(0, 40)},
      {"an entry that fails after others were written", damaged},
      {"a file where a directory must go", raw_zip({{"init.py", "v2"}, {"init.py/x", "x"}})},
  };
  for (const auto& [label, archive] : cases) {
    SCOPED_TRACE(label);
    LogCapture logs;
    EXPECT_FALSE(ZipManager(programs_).extract_zip("p1", archive).ok());
    EXPECT_EQ(tree_snapshot(dir), before);
    EXPECT_EQ(names_in(programs_), std::vector<std::string>{"p1"});
  }
  // A whole bundle then replaces the tree, the program's own files included.
  ASSERT_TRUE(ZipManager(programs_).extract_zip("p1", raw_zip({{"init.py", "print('v2')\n"}})).ok());
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"init.py"});
  EXPECT_EQ(read_file(dir / "init.py"), "print('v2')\n");
  EXPECT_EQ(names_in(programs_), std::vector<std::string>{"p1"});
}

// A tmpfs mounted for one test (tests run as root), unmounted at its end.
class Tmpfs {
 public:
  Tmpfs(fs::path at, const std::string& options) : at_(std::move(at)) {
    fs::create_directories(at_);
    mounted_ = std::system(("mount -t tmpfs -o " + options + " tmpfs '" + at_.string() + "'").c_str()) == 0;
    if (mounted_) fs::create_directories(at_ / "programs");
  }
  ~Tmpfs() {
    if (mounted_) (void)std::system(("umount '" + at_.string() + "'").c_str());
  }
  bool mounted() const { return mounted_; }
  fs::path programs() const { return at_ / "programs"; }
  // A tenth of the file system's size: the reserve a bundle must leave free on it.
  std::uint64_t tenth() const {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(at_.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize / 10;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// What an extraction writes is counted (first as the archive declares it, then as it is
// written): a limit passed ends the bundle step with its own line, which names the limit and its
// value, and whatever was written is gone.
TEST_F(BundleTest, LimitsOnWhatABundleWrites) {
  const std::string bomb = velmora::testing::make_zip_bomb(work_);
  ASSERT_FALSE(bomb.empty());
  ASSERT_LT(bomb.size(), 4000u);
  const std::string zeros = python_zip(work_, "zeros.bin", "bytes(1 << 20)", "ZIP_DEFLATED");
  ASSERT_LT(zeros.size(), 4000u);
  const std::string big_stored =
      raw_zip({{"a.bin", std::string(600 * 1024, 'a')}, {"b.bin", std::string(600 * 1024, 'b')}});

  // Small file systems: the total is bounded by their free space less the reserve, a tenth of
  // each; the second one holds less than that.
  const Tmpfs small(root_ / "small", "size=4m");
  const Tmpfs full(root_ / "full", "size=1m");
  ASSERT_TRUE(small.mounted() && full.mounted());
  write_file(small.programs() / "p1" / "init.py", "print('v1')\n");
  write_file(full.programs() / "filler.bin", std::string(950 * 1024, 'f'));
  const std::string fills_it = raw_zip({{"fill.bin", std::string(3900 * 1024, 'f')}});

  ExtractionLimits small_total;
  small_total.max_total_bytes = 1024 * 1024;
  ExtractionLimits few_entries;
  few_entries.max_entries = 3;
  ExtractionLimits early_ratio;
  early_ratio.ratio_floor_bytes = 64 * 1024;

  const std::string needs = "ERROR: Failed to extract bundle for program p1: it needs more than ";
  const std::string too_many =
      "ERROR: Failed to extract bundle for program p1: it holds more than 3 entries, the most one bundle may hold";
  struct Case {
    std::string label;
    fs::path programs;
    ExtractionLimits limits;
    std::string archive;
    std::string line;  // the ERROR message; "..." stands for a part that varies
  };
  const Case cases[] = {
      {"the 3.5 KB bzip2 bomb",
       programs_,
       {},
       bomb,
       "ERROR: Failed to extract bundle for program p1: entry 'bomb.bin' unpacks to more than 1000 times its "
       "compressed size"},
      {"a deflated run of zeros", programs_, early_ratio, zeros,
       "ERROR: Failed to extract bundle for program p1: entry 'zeros.bin' unpacks to more than 1000 times its "
       "compressed size"},
      {"more than the total", programs_, small_total, big_stored,
       needs + "1048576 bytes of disk space, the most one bundle may use"},
      {"more than the free space less the reserve",
       small.programs(),
       {},
       fills_it,
       needs + "... bytes of disk space, the free space less a reserve of " + std::to_string(small.tenth()) + " bytes"},
      {"no room at all beside the reserve",
       full.programs(),
       {},
       raw_zip({{"one.txt", "1"}}),
       needs + "0 bytes of disk space, the free space less a reserve of " + std::to_string(full.tenth()) + " bytes"},
      {"too many files", programs_, few_entries, raw_zip({{"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}}), too_many},
      {"too many directories", programs_, few_entries, raw_zip({{"a/b/c/d.txt", "d"}}), too_many},
  };
  write_file(programs_ / "p1" / "init.py", "print('v1')\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = tree_snapshot(c.programs);
    LogCapture logs;
    const auto result = ZipManager(c.programs, c.limits).extract_zip("p1", c.archive);
    ASSERT_FALSE(result.ok());
    std::vector<std::string> errors;
    for (const auto& m : logs.messages()) {
      if (m.starts_with("ERROR: ")) errors.push_back(m);
    }
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    if (const auto varies = c.line.find("..."); varies != std::string::npos) {
      EXPECT_TRUE(errors[0].starts_with(c.line.substr(0, varies)) && errors[0].ends_with(c.line.substr(varies + 3)))
          << errors[0];
    } else {
      EXPECT_EQ(errors[0], c.line);
    }
    EXPECT_EQ(result.error().message, errors[0].substr(7));
    EXPECT_EQ(tree_snapshot(c.programs), before);
  }
  // Within the limits the same small file system takes a bundle.
  ASSERT_TRUE(ZipManager(small.programs()).extract_zip("p1", raw_zip({{"ok.txt", "ok"}})).ok());
  EXPECT_EQ(read_file(small.programs() / "p1" / "ok.txt"), "ok");
}

// The ERROR lines among the messages.
std::vector<std::string> errors_in(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.starts_with("ERROR: ")) out.push_back(m);
  }
  return out;
}

// The reserve a bundle leaves free is a tenth of the file system, at most 256 MiB: a device
// with a 200 MiB /opt takes a 12-byte bundle.
TEST_F(BundleTest, ASmallFileSystemTakesASmallBundle) {
  Tmpfs opt(root_ / "opt", "size=200m");
  ASSERT_TRUE(opt.mounted());
  LogCapture logs;
  const auto result = ZipManager(opt.programs()).extract_zip("p1", raw_zip({{"init.py", "print('hi')\n"}}));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(read_file(opt.programs() / "p1" / "init.py"), "print('hi')\n");
}

// What a bundle takes from the disk is counted, not its content: each file its size in whole
// blocks and a block for its entry, each directory a block, and each of them an inode. 99,990
// one-byte files are 98 KiB of content but take hundreds of MiB; they are refused on a 380 MiB
// file system before its free space goes below the reserve, as is a bundle of more files than
// the file system has inodes to spare.
TEST_F(BundleTest, SpaceIsCountedInBlocksAndInodes) {
  Tmpfs opt(root_ / "opt", "size=380m");
  Tmpfs few_inodes(root_ / "few-inodes", "size=64m,nr_inodes=200");
  ASSERT_TRUE(opt.mounted() && few_inodes.mounted());
  const std::string tiny_files = velmora::testing::stored_zip(99'990, [](std::size_t i) {
    return std::pair{"f" + std::to_string(i), std::string("x")};
  });
  const std::string many_files = velmora::testing::stored_zip(300, [](std::size_t i) {
    return std::pair{"f" + std::to_string(i), std::string("x")};
  });
  const std::string prefix = "ERROR: Failed to extract bundle for program p1: it needs more than ";
  struct Case {
    std::string label;
    const Tmpfs& fs;
    std::string archive;
    std::string ending;  // of the ERROR line
  };
  const Case cases[] = {
      {"99,990 one-byte files", opt, tiny_files,
       " bytes of disk space, the free space less a reserve of " + std::to_string(opt.tenth()) + " bytes"},
      {"more files than inodes to spare", few_inodes, many_files, " inodes, the free inodes less a reserve of 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(c.fs.programs() / "p1" / "init.py", "print('v1')\n");
    const auto before = tree_snapshot(c.fs.programs());
    struct statvfs free_before {};
    ASSERT_EQ(::statvfs(c.fs.programs().c_str(), &free_before), 0);
    LogCapture logs;
    const auto result = ZipManager(c.fs.programs()).extract_zip("p1", c.archive);
    ASSERT_FALSE(result.ok());
    const auto errors = errors_in(logs.messages());
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_TRUE(errors[0].starts_with(prefix) && errors[0].ends_with(c.ending)) << errors[0];
    EXPECT_EQ(tree_snapshot(c.fs.programs()), before);
    struct statvfs free_after {};
    ASSERT_EQ(::statvfs(c.fs.programs().c_str(), &free_after), 0);
    EXPECT_EQ(free_after.f_bavail, free_before.f_bavail);
  }
}

// Every entry of an archive counts toward the cap on entries, whatever it makes: a million
// entries that repeat one directory, or that are all skipped, are refused with one line, and
// the program's directory stays as it was.
TEST_F(BundleTest, EveryEntryCountsTowardTheCap) {
  const std::pair<std::string, std::string> cases[] = {
      {"1,000,000 duplicate directory entries", "d/"},
      {"1,000,000 entries that climb out", "../x"},
  };
  write_file(programs_ / "p1" / "init.py", "print('v1')\n");
  const auto before = tree_snapshot(programs_);
  for (const auto& [label, name] : cases) {
    SCOPED_TRACE(label);
    const std::string archive = velmora::testing::stored_zip(1'000'000, [&](std::size_t) {
      return std::pair{name, std::string()};
    });
    LogCapture logs;
    ASSERT_FALSE(ZipManager(programs_).extract_zip("p1", archive).ok());
    const auto messages = logs.messages();
    EXPECT_LE(messages.size(), 3u) << ::testing::PrintToString(messages);
    EXPECT_EQ(errors_in(messages), std::vector<std::string>{"ERROR: Failed to extract bundle for program p1: it holds "
                                                            "more than 100000 entries, the most one bundle may hold"});
    EXPECT_EQ(tree_snapshot(programs_), before);
  }
}

// A bundle that writes nothing fails; of its skipped entries the first ten are named, then
// counted.
TEST_F(BundleTest, ABundleThatWritesNothingFails) {
  const std::string nothing = "ERROR: Failed to extract bundle for program p1: none of its entries can be unpacked";
  const std::string skip_line = "INFO: Skipping potentially unsafe or invalid path in zip: '../x";
  struct Case {
    std::string label;
    std::string archive;
    std::size_t named_skips;
    std::string count_line;  // empty when none is expected
  };
  const Case cases[] = {
      {"25 entries that climb out",
       velmora::testing::stored_zip(25,
                                    [](std::size_t i) {
                                      return std::pair{"../x" + std::to_string(i), std::string("x")};
                                    }),
       10, "INFO: Skipped 15 more unsafe or invalid paths in zip for program p1"},
      {"an empty archive", velmora::testing::stored_zip(0, {}), 0, ""},
  };
  write_file(programs_ / "p1" / "init.py", "print('v1')\n");
  const auto before = tree_snapshot(programs_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture logs;
    ASSERT_FALSE(ZipManager(programs_).extract_zip("p1", c.archive).ok());
    const auto messages = logs.messages();
    EXPECT_EQ(errors_in(messages), std::vector<std::string>{nothing});
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                     [&](const std::string& m) { return m.starts_with(skip_line); })),
              c.named_skips);
    EXPECT_EQ(std::find(messages.begin(), messages.end(), c.count_line) != messages.end(), !c.count_line.empty());
    EXPECT_EQ(tree_snapshot(programs_), before);
  }
}

// Directories of an extraction or a swap that never finished (the agent was killed) are
// repaired by the next extraction, whatever its bundle: a program whose directory is missing
// gets its old tree back, every other tree beside the programs' is removed, and one that an
// extraction still works in is left to it.
TEST_F(BundleTest, LeftoversOfInterruptedExtractionsAreRemoved) {
  write_file(programs_ / ".p1.new-a1b2c3" / "half.bin", "half");
  write_file(programs_ / ".p2.old-d4e5f6" / "old.txt", "old");
  write_file(programs_ / ".p3.new-g7h8i9" / "busy.txt", "busy");
  write_file(programs_ / "p2" / "keep.txt", "keep");
  // Killed between the two renames of a swap.
  write_file(programs_ / ".p4.old-j1k2l3" / "v1.txt", "v1");
  write_file(programs_ / ".p4.new-m4n5o6" / "v2.txt", "v2");
  const int busy = ::open((programs_ / ".p3.new-g7h8i9").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);
  ASSERT_TRUE(ZipManager(programs_).extract_zip("p1", raw_zip({{"a.txt", "a"}})).ok());
  // The next deployment of that program, with a bundle that cannot be unpacked.
  EXPECT_FALSE(ZipManager(programs_).extract_zip("p4", "not a zip archive").ok());
  ::close(busy);
  EXPECT_EQ(names_in(programs_), (std::vector<std::string>{".p3.new-g7h8i9", "p1", "p2", "p4"}));
  EXPECT_EQ(read_file(programs_ / "p2" / "keep.txt"), "keep");
  EXPECT_EQ(names_in(programs_ / "p4"), std::vector<std::string>{"v1.txt"});
}

// A staged bundle touches nothing until it is swapped in; swapped back, the program's own
// directory (the same one) is in place again.
TEST_F(BundleTest, AStagedBundleIsSwappedInAndBackWhole) {
  const fs::path dir = programs_ / "p1";
  make_running_program(dir);
  const auto old_tree = tree_snapshot(dir);
  struct stat was {};
  ASSERT_EQ(::stat(dir.c_str(), &was), 0);
  auto same_directory = [&] {
    struct stat now {};
    return ::stat(dir.c_str(), &now) == 0 && now.st_ino == was.st_ino && now.st_dev == was.st_dev;
  };
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "two renames");
    set_swap_hooks_for_tests({{}, !exchange});
    LogCapture logs;
    auto staged = ZipManager(programs_).stage_zip("p1", raw_zip({{"init.py", "print('v2')\n"}}));
    ASSERT_TRUE(staged.ok());
    EXPECT_TRUE(same_directory());
    EXPECT_EQ(tree_snapshot(dir), old_tree);

    ASSERT_TRUE((*staged)->swap_in().ok());
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"init.py"});
    EXPECT_EQ(read_file(dir / "init.py"), "print('v2')\n");
    ASSERT_TRUE((*staged)->swap_back().ok());
    EXPECT_TRUE(same_directory());
    EXPECT_EQ(tree_snapshot(dir), old_tree);
    staged->reset();
    EXPECT_EQ(names_in(programs_), std::vector<std::string>{"p1"});
  }
  set_swap_hooks_for_tests({});
}

// The process may end at any point of a swap, in or back; the repair at the next start then
// finds the old program or the new one, whole, and nothing beside it. A child process runs the
// swap and is killed at the point.
TEST_F(BundleTest, AKillInsideTheSwapLeavesTheOldProgramOrTheNewOne) {
  const std::string archive = raw_zip({{"init.py", "print('v2')\n"}, {"lib/new.py", "new"}});
  const fs::path reference = root_ / "reference";
  fs::create_directories(reference);
  {
    LogCapture quiet;
    ASSERT_TRUE(ZipManager(reference).extract_zip("p1", archive).ok());
  }
  const auto new_tree = tree_snapshot(reference / "p1");
  enum class Found { Old, New, None };
  struct Case {
    const char* point;
    int occurrence;  // the second one is on the way back
    bool without_exchange;
    bool first_deployment;  // no directory in place before
    Found found;
  };
  const Case cases[] = {
      {"staged", 1, false, false, Found::Old},     {"exchanged", 1, false, false, Found::New},
      {"swapped", 1, false, false, Found::New},    {"exchanged", 2, false, false, Found::Old},
      {"moved aside", 1, true, false, Found::Old}, {"moved in", 1, true, false, Found::New},
      {"swapped", 1, true, false, Found::New},     {"moved aside", 2, true, false, Found::Old},
      {"moved in", 2, true, false, Found::Old},    {"staged", 1, false, true, Found::None},
      {"moved in", 1, false, true, Found::New},    {"swapped", 2, true, true, Found::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " #" + std::to_string(c.occurrence) + (c.without_exchange ? ", renames" : "") +
                 (c.first_deployment ? ", first deployment" : ""));
    fs::remove_all(programs_);
    fs::create_directories(programs_);
    if (!c.first_deployment) make_running_program(programs_ / "p1");
    const auto old_tree = c.first_deployment ? std::map<std::string, std::string>{} : tree_snapshot(programs_ / "p1");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      spdlog::set_level(spdlog::level::off);
      int passed = 0;
      set_swap_hooks_for_tests({[&](std::string_view point) {
                                  if (point == c.point && ++passed == c.occurrence) ::raise(SIGKILL);
                                },
                                c.without_exchange});
      auto staged = ZipManager(programs_).stage_zip("p1", archive);
      if (!staged.ok() || !(*staged)->swap_in().ok() || !(*staged)->swap_back().ok()) ::_exit(2);
      ::_exit(3);  // the point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "exit status " << status;

    LogCapture logs;
    ZipManager(programs_).repair();
    ASSERT_EQ(fs::exists(programs_ / "p1"), c.found != Found::None);
    if (c.found != Found::None) {
      EXPECT_EQ(tree_snapshot(programs_ / "p1"), c.found == Found::Old ? old_tree : new_tree);
    }
    EXPECT_EQ(names_in(programs_),
              c.found == Found::None ? std::vector<std::string>{} : std::vector<std::string>{"p1"});
  }
}

// Only https: any other scheme fails the bundle step with its own line before a connection is
// made, and the old tree stays.
TEST_F(BundleTest, BundlesComeOnlyOverHttps) {
  write_file(programs_ / "p1" / "kept.txt", "kept");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(listener.local_endpoint().port());
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:" + port + "/b.zip?sig=secret", "http://127.0.0.1:" + port + "/b.zip"},
      {"HTTP://127.0.0.1:" + port + "/b.zip", "HTTP://127.0.0.1:" + port + "/b.zip"},
      {"ftp://127.0.0.1:" + port + "/b.zip", "ftp://127.0.0.1:" + port + "/b.zip"},
  };
  for (const auto& [url, shown] : cases) {
    SCOPED_TRACE(url);
    LogCapture logs;
    ASSERT_FALSE(run(ZipManager(programs_).download_and_extract_zip("p1", url)).ok());
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{"INFO: About to process bundle file for program p1",
                                        "ERROR: Refusing to download ZIP from " + shown + ": only https is allowed"}));
  }
  listener.non_blocking(true);
  boost::system::error_code ec;
  listener.accept(ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);
  EXPECT_EQ(read_file(programs_ / "p1" / "kept.txt"), "kept");
}

// Unpacking waits on the disk: it runs off the event loop, which goes on serving meanwhile (here
// a task that looks for the extraction's directory every millisecond sees it).
TEST_F(BundleTest, UnpackingLeavesTheEventLoopFree) {
  // Thousands of files, then one that cannot be made: it fails once all the others are written.
  constexpr std::size_t FILES = 4000;
  const std::string slow = velmora::testing::stored_zip(FILES + 1, [](std::size_t i) {
    return i < FILES ? std::pair{"f" + std::to_string(i), std::string(1024, 'x')}
                     : std::pair{std::string("f0/x"), std::string("x")};
  });
  fakes::test_pki();
  fakes::FakeCloud https;
  https.set_answer("GET", "/b.zip", fakes::CloudAnswer{200, {}, slow});
  boost::asio::io_context io;
  std::optional<platform::Result<std::shared_ptr<StagedBundle>>> result;
  bool loop_saw_extraction = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        result.emplace(co_await ZipManager(programs_).download_and_extract_zip("p1", https.base_url() + "/b.zip"));
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
        while (!result) {
          for (const auto& name : names_in(programs_)) loop_saw_extraction |= name.starts_with(".p1.new-");
          tick.expires_after(std::chrono::milliseconds(1));
          co_await tick.async_wait(boost::asio::use_awaitable);
        }
      },
      boost::asio::detached);
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->ok());
  EXPECT_TRUE(loop_saw_extraction);
  EXPECT_EQ(names_in(programs_), std::vector<std::string>{});
}
}  // namespace
}  // namespace velmora::parts::deploy
