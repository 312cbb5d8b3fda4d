#include "parts/deploy/bundle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <boost/crc.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "parts/durations.hpp"
#include "parts/program_id.hpp"
#include "parts/system_info.hpp"
#include "platform/blocking.hpp"
#include "platform/http_client.hpp"
#include "platform/timing.hpp"

namespace velmora::parts::deploy {

namespace fs = std::filesystem;
using platform::Error;
using platform::Status;

namespace {

// Zip's method number for zstd; libzip 1.7 does not know it, so such entries are read raw.
constexpr std::int32_t METHOD_ZSTD = 93;
constexpr std::size_t COPY_CHUNK = 64 * 1024;

Status fail(std::string message) {
  spdlog::error("{}", message);
  return Error{std::move(message)};
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ZstdStreamFree {
  void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
};

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

// Writes all bytes to the descriptor; the error text on failure.
std::optional<std::string> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_text(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// What one extraction may still write. Every file and directory made and every byte written is
// taken from it before it is made or written; the first limit passed is kept as the line that
// ends the bundle step.
class WriteBudget {
 public:
  WriteBudget(const ExtractionLimits& limits, std::uint64_t total_limit, std::string program_id)
      : limits_(limits), total_limit_(total_limit), program_id_(std::move(program_id)) {}

  bool take_entry() {
    if (breach_) return false;
    if (++entries_ > limits_.max_entries) {
      breach_ = fmt::format("Failed to extract bundle for program {}: it holds more than {} files and directories",
                            program_id_, limits_.max_entries);
      return false;
    }
    return true;
  }

  void start_file(std::string name, std::uint64_t compressed_size) {
    entry_name_ = std::move(name);
    entry_compressed_ = compressed_size;
    entry_written_ = 0;
  }

  bool take_bytes(std::uint64_t n) {
    if (breach_) return false;
    const std::uint64_t written = entry_written_ + n;
    const std::uint64_t ratio_bound = entry_compressed_ > std::numeric_limits<std::uint64_t>::max() / limits_.max_ratio
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : entry_compressed_ * limits_.max_ratio;
    if (written > limits_.ratio_floor_bytes && written > ratio_bound) {
      breach_ = fmt::format(
          "Failed to extract bundle for program {}: entry '{}' unpacks to more than {} times its compressed size",
          program_id_, entry_name_, limits_.max_ratio);
      return false;
    }
    if (n > total_limit_ - total_) {
      breach_ = fmt::format("Failed to extract bundle for program {}: it unpacks to more than {} bytes", program_id_,
                            total_limit_);
      return false;
    }
    entry_written_ = written;
    total_ += n;
    return true;
  }

  const std::optional<std::string>& breach() const { return breach_; }

 private:
  const ExtractionLimits& limits_;
  std::uint64_t total_limit_;
  std::string program_id_;
  std::uint64_t entries_ = 0;
  std::uint64_t total_ = 0;
  std::string entry_name_;
  std::uint64_t entry_compressed_ = 0;
  std::uint64_t entry_written_ = 0;
  std::optional<std::string> breach_;
};

// The bytes an extraction into `dir` may write: the configured total, and no more than the
// file system's free space less its reserve.
std::uint64_t total_limit_for(const fs::path& dir, const ExtractionLimits& limits) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return limits.max_total_bytes;
  const auto size = static_cast<long double>(st.f_blocks) * static_cast<long double>(st.f_frsize);
  const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  const std::uint64_t reserve = std::max(
      limits.min_reserve_bytes, static_cast<std::uint64_t>(size * static_cast<long double>(limits.reserve_share)));
  return std::min(limits.max_total_bytes, free > reserve ? free - reserve : 0);
}

// Writes one chunk of an entry, taken from the budget first.
std::optional<std::string> write_counted(int fd, const char* data, std::size_t size, WriteBudget& budget) {
  if (!budget.take_bytes(size)) return "limit";
  return write_all(fd, data, size);
}

// Copies an entry that libzip decompresses itself (stored, deflate, bzip2), no further than
// its declared size.
std::optional<std::string> copy_decoded(zip_file_t* file, const zip_stat_t& st, int fd, WriteBudget& budget) {
  std::vector<char> buffer(COPY_CHUNK);
  zip_uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) return zip_error_text(zip_file_get_error(file));
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    if (total > st.size) return "entry is larger than its declared size";
    if (auto err = write_counted(fd, buffer.data(), static_cast<std::size_t>(n), budget)) return err;
  }
  if (total != st.size) return "entry is shorter than its declared size";
  return std::nullopt;
}

// Copies a zstd entry: the raw frames are decoded here (legacy v0.4 to v0.7 frames included),
// checked against the declared size and CRC-32.
std::optional<std::string> copy_zstd(zip_file_t* file, const zip_stat_t& st, int fd, WriteBudget& budget) {
  std::unique_ptr<ZSTD_DStream, ZstdStreamFree> stream(ZSTD_createDStream());
  if (!stream) return "out of memory";
  ZSTD_initDStream(stream.get());
  std::vector<char> in_buffer(COPY_CHUNK);
  std::vector<char> out_buffer(ZSTD_DStreamOutSize());
  boost::crc_32_type crc;
  zip_uint64_t total = 0;
  std::size_t last_hint = 1;  // non-zero while a frame is unfinished
  bool any_input = false;
  for (;;) {
    const zip_int64_t n = zip_fread(file, in_buffer.data(), in_buffer.size());
    if (n < 0) return zip_error_text(zip_file_get_error(file));
    if (n == 0) break;
    any_input = true;
    ZSTD_inBuffer in{in_buffer.data(), static_cast<std::size_t>(n), 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer out{out_buffer.data(), out_buffer.size(), 0};
      last_hint = ZSTD_decompressStream(stream.get(), &out, &in);
      if (ZSTD_isError(last_hint)) return std::string("zstd: ") + ZSTD_getErrorName(last_hint);
      total += out.pos;
      if (total > st.size) return "entry is larger than its declared size";
      crc.process_bytes(out_buffer.data(), out.pos);
      if (auto err = write_counted(fd, out_buffer.data(), out.pos, budget)) return err;
    }
  }
  // Flush what the decoder still holds after the last input byte.
  while (any_input && last_hint != 0) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    ZSTD_outBuffer out{out_buffer.data(), out_buffer.size(), 0};
    last_hint = ZSTD_decompressStream(stream.get(), &out, &in);
    if (ZSTD_isError(last_hint)) return std::string("zstd: ") + ZSTD_getErrorName(last_hint);
    if (out.pos == 0) break;
    total += out.pos;
    if (total > st.size) return "entry is larger than its declared size";
    crc.process_bytes(out_buffer.data(), out.pos);
    if (auto err = write_counted(fd, out_buffer.data(), out.pos, budget)) return err;
  }
  if (any_input && last_hint != 0) return "zstd: truncated frame";
  if (total != st.size) return "entry is shorter than its declared size";
  if (crc.checksum() != st.crc) return "CRC error";
  return std::nullopt;
}

// Makes `relative` below `root` a directory, with every missing one above it, each taken from
// the budget. A part that exists as something else ends the walk: whatever is made below it
// next fails with that file's own error.
std::optional<std::string> make_directories(const fs::path& root, const fs::path& relative, WriteBudget& budget) {
  fs::path at = root;
  for (const auto& part : relative) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::nullopt;
      continue;
    }
    if (!budget.take_entry()) return "limit";
    if (::mkdir(at.c_str(), 0777) != 0) return errno_text(errno);
  }
  return std::nullopt;
}

// Directories beside the programs' own: ".<id>.new-XXXXXX" receives an extraction,
// ".<id>.old-XXXXXX" holds the tree it replaced until that is removed. Program ids never
// start with ".", so these names are never a program's.
constexpr std::string_view STAGING_MARK = ".new-";
constexpr std::string_view REPLACED_MARK = ".old-";
constexpr std::size_t SUFFIX_LENGTH = 6;

std::string aside_name(const std::string& program_id, std::string_view mark) {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string name = "." + program_id + std::string(mark);
  for (std::size_t i = 0; i < SUFFIX_LENGTH; ++i) name += alphabet[pick(generator)];
  return name;
}

bool is_aside_name(std::string_view name) {
  const std::size_t tail = STAGING_MARK.size() + SUFFIX_LENGTH;
  if (name.size() <= tail + 1 || name.front() != '.') return false;
  const std::string_view mark = name.substr(name.size() - tail, STAGING_MARK.size());
  return mark == STAGING_MARK || mark == REPLACED_MARK;
}

// Removes what interrupted extractions left beside the programs' directories. An extraction
// holds a lock on its directory while it works in it; a directory whose lock can be taken
// belongs to none.
void remove_leftovers(const fs::path& programs_dir) {
  DIR* d = ::opendir(programs_dir.c_str());
  if (d == nullptr) return;
  std::vector<fs::path> leftovers;
  while (const dirent* entry = ::readdir(d)) {
    if (is_aside_name(entry->d_name)) leftovers.push_back(programs_dir / entry->d_name);
  }
  ::closedir(d);
  for (const auto& path : leftovers) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    struct stat now {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 &&
        held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    ::close(fd);
  }
}

// The directory an extraction writes into, locked while it exists under its own name; removed
// with everything in it unless it was put in place.
class StagingDirectory {
 public:
  StagingDirectory() = default;
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;
  ~StagingDirectory() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Makes it in `programs_dir` (mode 0777 before the umask); the error text on failure.
  std::optional<std::string> make(const fs::path& programs_dir, const std::string& program_id) {
    for (;;) {
      const fs::path candidate = programs_dir / aside_name(program_id, STAGING_MARK);
      if (::mkdir(candidate.c_str(), 0777) == 0) {
        path_ = candidate;
        break;
      }
      if (errno != EEXIST) return errno_text(errno);
    }
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) return errno_text(errno);
    return std::nullopt;
  }

  const fs::path& path() const { return path_; }

  // Puts the extracted tree in place of `target`: the old tree is renamed aside, this one
  // renamed into place, then the old one removed. The error text on failure, with `target`
  // as it was.
  std::optional<std::string> replace(const fs::path& target, const std::string& program_id) {
    const fs::path old = target.parent_path() / aside_name(program_id, REPLACED_MARK);
    const bool had_old = ::rename(target.c_str(), old.c_str()) == 0;
    if (!had_old && errno != ENOENT) return errno_text(errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      const int err = errno;
      if (had_old) (void)::rename(old.c_str(), target.c_str());
      return errno_text(err);
    }
    path_.clear();
    if (had_old) {
      std::error_code ec;
      fs::remove_all(old, ec);  // what stays behind is removed by the next extraction
    }
    return std::nullopt;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

std::uint64_t read_le(std::string_view data, std::size_t pos, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(data[pos + i])} << (8 * i);
  return v;
}

// The entry names exactly as the central directory stores them, in directory order; empty
// when the directory cannot be walked (libzip then reports the archive's state itself).
std::vector<std::string> central_directory_names(std::string_view data) {
  constexpr std::size_t EOCD_SIZE = 22;
  if (data.size() < EOCD_SIZE) return {};
  std::size_t eocd = std::string_view::npos;
  const std::size_t lowest = data.size() > EOCD_SIZE + 0xFFFF ? data.size() - EOCD_SIZE - 0xFFFF : 0;
  for (std::size_t pos = data.size() - EOCD_SIZE + 1; pos-- > lowest;) {
    if (read_le(data, pos, 4) == 0x06054b50) {
      eocd = pos;
      break;
    }
  }
  if (eocd == std::string_view::npos) return {};
  std::uint64_t entries = read_le(data, eocd + 10, 2);
  std::uint64_t offset = read_le(data, eocd + 16, 4);
  if ((entries == 0xFFFF || offset == 0xFFFFFFFF) && eocd >= 20 && read_le(data, eocd - 20, 4) == 0x07064b50) {
    const std::uint64_t z64 = read_le(data, eocd - 20 + 8, 8);
    if (data.size() < 56 || z64 > data.size() - 56 || read_le(data, z64, 4) != 0x06064b50) return {};
    entries = read_le(data, z64 + 32, 8);
    offset = read_le(data, z64 + 48, 8);
  }
  std::vector<std::string> names;
  std::size_t pos = offset;
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (pos > data.size() || data.size() - pos < 46 || read_le(data, pos, 4) != 0x02014b50) return {};
    const std::size_t name_len = read_le(data, pos + 28, 2);
    const std::size_t rest = name_len + read_le(data, pos + 30, 2) + read_le(data, pos + 32, 2);
    if (data.size() - pos - 46 < rest) return {};
    names.emplace_back(data.substr(pos + 46, name_len));
    pos += 46 + rest;
  }
  return names;
}

// A name for a log line: NUL bytes shown as "\0".
std::string printable(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

// The address without user info, query and fragment.
std::string redact_url(std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return std::string(rest);
  const std::size_t authority = scheme_end + 3;
  const std::size_t path = rest.find('/', authority);
  const std::size_t at = rest.substr(0, path).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(rest);
  return std::string(rest.substr(0, authority)) + std::string(rest.substr(at + 1));
}

bool is_https(std::string_view scheme) {
  return scheme.size() == 5 && std::equal(scheme.begin(), scheme.end(), "https", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// "404 Not Found": the code with its standard reason phrase when it has a well-known one.
std::string status_text(int status) {
  static const std::pair<int, const char*> reasons[] = {
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {416, "Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : reasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return std::to_string(status);
}

}  // namespace

std::optional<fs::path> safe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.empty()) return fs::path{};
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  fs::path result;
  for (auto part : parts) result /= fs::path(std::string(part));
  return result;
}

ZipManager::ZipManager() : ZipManager(fs::path(PROGRAMS_DIRECTORY)) {}

ZipManager::ZipManager(fs::path programs_directory, ExtractionLimits limits)
    : programs_directory_(std::move(programs_directory)), limits_(limits) {}

std::string ZipManager::get_program_base_path() const { return ensure_trailing_slash(programs_directory_.string()); }

std::string ZipManager::ensure_trailing_slash(std::string_view text) {
  if (text.empty() || text.back() == '/' || text.back() == '\\') return std::string(text);
  return std::string(text) + "/";
}

Status ZipManager::recreate_directory(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (!ec) {
    fs::remove_all(path, ec);
    if (ec) return Error{ec.message()};
  }
  if (::mkdir(path.c_str(), 0777) != 0) return Error{errno_text(errno)};
  return platform::ok_status();
}

Status ZipManager::extract_zip(const std::string& program_id, std::string_view archive) const {
  // The id names a directory that is replaced with everything below it: only a plain name may
  // reach the file system.
  if (!program_id::check(program_id, "unpacking a bundle")) {
    return Error{"invalid program id '" + program_id::printable(program_id) + "'"};
  }
  const fs::path program_dir = fs::path(get_program_base_path()) / program_id;
  const std::string dir_text = program_dir.string();
  spdlog::info("Preparing bundle directory at '{}'", dir_text);
  if (!system_info::is_valid_utf8(dir_text)) return fail(fmt::format("Program path is not valid UTF-8: {}", dir_text));

  // The archive is unpacked beside the program's directory, which stays as it is until the new
  // tree is whole.
  remove_leftovers(programs_directory_);
  StagingDirectory staging;
  if (auto err = staging.make(programs_directory_, program_id)) {
    return fail(fmt::format("Failed to recreate directory '{}': {}", dir_text, *err));
  }

  // libzip takes an empty input for an empty archive; a download that brought nothing is no
  // bundle.
  if (archive.empty()) {
    return fail(fmt::format("Failed to open ZIP archive for program {}: Not a zip archive", program_id));
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) {
    auto text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail(fmt::format("Failed to open ZIP archive for program {}: {}", program_id, text));
  }
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!zip) {
    zip_source_free(source);
    auto text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail(fmt::format("Failed to open ZIP archive for program {}: {}", program_id, text));
  }
  zip_error_fini(&error);

  spdlog::info("Starting file extraction to '{}' for program {}", dir_text, program_id);
  WriteBudget budget(limits_, total_limit_for(programs_directory_, limits_), program_id);
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  const std::vector<std::string> raw_names = central_directory_names(archive);
  for (zip_int64_t index = 0; index < count; ++index) {
    const auto idx = static_cast<zip_uint64_t>(index);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), idx, ZIP_FL_ENC_RAW, &st) != 0) {
      return fail(fmt::format("Failed to get file at index {} from zip for program {}: {}", index, program_id,
                              zip_strerror(zip.get())));
    }
    const bool zstd = (st.valid & ZIP_STAT_COMP_METHOD) != 0 && st.comp_method == METHOD_ZSTD;
    if ((st.valid & ZIP_STAT_COMP_METHOD) == 0 || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE &&
                                                   st.comp_method != ZIP_CM_BZIP2 && !zstd)) {
      return fail(fmt::format("Failed to get file at index {} from zip for program {}: {}", index, program_id,
                              "Compression method not supported"));
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> file(
        zip_fopen_index(zip.get(), idx, zstd ? ZIP_FL_COMPRESSED : zip_flags_t{0}));
    if (!file) {
      return fail(fmt::format("Failed to get file at index {} from zip for program {}: {}", index, program_id,
                              zip_strerror(zip.get())));
    }

    // libzip turns a NUL inside a stored name into a blank, so the check for NUL bytes looks
    // at the name as the central directory stores it.
    const char* decoded = zip_get_name(zip.get(), idx, 0);
    std::string name = decoded == nullptr ? std::string() : std::string(decoded);
    if (raw_names.size() == static_cast<std::size_t>(count) && raw_names[idx].find('\0') != std::string::npos) {
      name = raw_names[idx];
    }
    std::optional<fs::path> safe = decoded == nullptr ? std::nullopt : safe_entry_name(name);
    if (!safe) {
      spdlog::info("Skipping potentially unsafe or invalid path in zip: '{}' for program {}", printable(name),
                   program_id);
      continue;
    }
    // Lines name the path the entry will have once the tree is in place.
    const fs::path target = safe->empty() ? staging.path() : staging.path() / *safe;
    const fs::path shown = safe->empty() ? program_dir : program_dir / *safe;
    const std::string shown_text = shown.string();

    if (!name.empty() && name.back() == '/') {
      spdlog::info("Creating directory: '{}' for program {}", shown_text, program_id);
      auto made = make_directories(staging.path(), *safe, budget);
      if (budget.breach()) return fail(*budget.breach());
      if (!made && !fs::is_directory(target)) made = errno_text(ENOTDIR);
      if (made) return fail(fmt::format("Failed to create directory '{}': {}", shown_text, *made));
      continue;
    }

    if (auto made = make_directories(staging.path(), safe->parent_path(), budget)) {
      if (budget.breach()) return fail(*budget.breach());
      return fail(fmt::format("Failed to create parent directory '{}': {}", shown.parent_path().string(), *made));
    }
    spdlog::info("Extracting file: '{}' for program {}", shown_text, program_id);
    if (!budget.take_entry()) return fail(*budget.breach());
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(fmt::format("Failed to create file '{}': {}", shown_text, errno_text(errno)));
    budget.start_file(printable(name), (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : 0);
    auto copy_error = zstd ? copy_zstd(file.get(), st, fd, budget) : copy_decoded(file.get(), st, fd, budget);
    if (::close(fd) != 0 && !copy_error) copy_error = errno_text(errno);
    if (budget.breach()) return fail(*budget.breach());
    if (copy_error) return fail(fmt::format("Failed to copy content to file '{}': {}", shown_text, *copy_error));
  }
  if (auto err = staging.replace(program_dir, program_id)) {
    return fail(fmt::format("Failed to put the new bundle in place at '{}': {}", dir_text, *err));
  }
  spdlog::info("File extraction complete for program {}", program_id);
  return platform::ok_status();
}

boost::asio::awaitable<Status> ZipManager::download_and_extract_zip(std::string program_id,
                                                                    std::string bundle_url) const {
  // Refused before the download: nothing of an unusable id reaches the file system.
  if (!program_id::check(program_id, "unpacking a bundle")) {
    co_return Error{"invalid program id '" + program_id::printable(program_id) + "'"};
  }
  spdlog::info("About to process bundle file for program {}", program_id);
  // Bundle addresses are often pre-signed; the log shows them without query and user info.
  const std::string shown_url = redact_url(bundle_url);
  // The bundle's code runs as root on the device: it comes only over an authenticated
  // connection. (An address that does not parse fails in the download below.)
  if (const auto parsed = boost::urls::parse_uri(bundle_url); parsed && !is_https(parsed->scheme())) {
    co_return fail(fmt::format("Refusing to download ZIP from {}: only https is allowed", shown_url));
  }

  platform::HttpClient client;
  platform::HttpRequest request;
  request.url = bundle_url;
  // A server that goes silent must not hold the deployment (and the command reader behind it)
  // for ever.
  request.idle_timeout = platform::timing::scaled(durations::BUNDLE_DOWNLOAD_IDLE_TIMEOUT);
  request.keep_head_on_body_error = true;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    co_return fail(fmt::format("Failed to download ZIP from {}: {}", shown_url, response.error().message));
  }
  if (response->status < 200 || response->status > 299) {
    co_return fail(
        fmt::format("Failed to download ZIP: {} returned status {}", shown_url, status_text(response->status)));
  }
  if (response->body_error) {
    co_return fail(fmt::format("Failed to read bytes from HTTP response: {}", response->body_error->message));
  }
  spdlog::info("Bundle downloaded successfully for program {}", program_id);
  // Removing, decoding and writing wait on the disk: off the event loop.
  const std::string& archive = response->body;
  co_return co_await platform::run_blocking([&] { return extract_zip(program_id, archive); });
}

}  // namespace velmora::parts::deploy
