// A program bundle (zip archive: stored, deflate, bzip2 and zstd entries) unpacked the way a
// deployment unpacks it, into a programs directory inside a scratch tree. Nothing may appear,
// change or vanish anywhere in the tree outside the program's own directory, and no entry
// may land at an absolute path it names.
#include <sys/resource.h>
#include <zip.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>

#include "fuzz/support.hpp"
#include "parts/deploy/bundle.hpp"

namespace fs = std::filesystem;
using velmora::parts::deploy::ZipManager;

namespace {

fs::path root() { return tavrilo_fuzz::scratch_directory() / "tree"; }

// Every path in the tree with its kind and, for files, its content.
std::set<std::string> snapshot() {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    std::string line = it->path().string() + (fs::is_directory(status) ? "/" : "");
    if (fs::is_regular_file(status)) {
      std::ifstream in(it->path(), std::ios::binary);
      line += "=" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    out.insert(std::move(line));
  }
  return out;
}

// Names as libzip reads them, for the check on absolute paths.
std::vector<std::string> entry_names(std::string_view archive) {
  std::vector<std::string> names;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (zip == nullptr) {
    if (source) zip_source_free(source);
  } else {
    const zip_int64_t n = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      if (const char* name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0)) names.emplace_back(name);
    }
    zip_discard(zip);
  }
  zip_error_fini(&error);
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrilo_fuzz::quiet_logs();
  // A small archive may inflate enormously (the declared size is the archive's own word):
  // files stop growing at 16 MiB here, and the write fails instead of filling the disk.
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{16u << 20, 16u << 20};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  fs::create_directories(root() / "programs" / "other");
  std::ofstream(root() / "outside.txt") << "keep";
  std::ofstream(root() / "programs" / "other" / "file.txt") << "another program's file";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> before = snapshot();
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  // Absolute names that do not exist yet must not exist afterwards either.
  std::vector<std::string> absent;
  for (auto& name : entry_names(archive)) {
    std::error_code ec;
    if (!name.empty() && name.front() == '/' && name.find('\0') == std::string::npos &&
        !fs::exists(fs::symlink_status(name, ec))) {
      absent.push_back(std::move(name));
    }
  }
  const ZipManager manager(root() / "programs");
  (void)manager.extract_zip("p1", archive);

  const std::string own = (root() / "programs" / "p1").string();
  std::set<std::string> outside;
  for (const auto& line : snapshot()) {
    if (line.rfind(own + "/", 0) == 0 || line == own + "/") continue;
    outside.insert(line);
  }
  FUZZ_CHECK(outside == before);
  for (const auto& name : absent) {
    std::error_code ec;
    FUZZ_CHECK(!fs::exists(fs::symlink_status(name, ec)));
  }
  return 0;
}
