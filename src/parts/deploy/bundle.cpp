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
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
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
// Skipped entries named in the log; the rest are counted.
constexpr std::uint64_t SKIPPED_LINES = 10;

Error fail(std::string message) {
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

// What one extraction may take from the file system it writes to: its block size, and the
// bytes and inodes it may use (see ExtractionLimits).
class Room {
 public:
  Room(const fs::path& dir, const ExtractionLimits& limits, std::string program_id)
      : limits_(limits), program_id_(std::move(program_id)), bytes_(limits.max_total_bytes) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return;
    const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    if (unit != 0) block_ = unit;
    const auto size = static_cast<long double>(st.f_blocks) * static_cast<long double>(unit);
    const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * unit;
    reserve_bytes_ = std::min(limits.max_reserve_bytes,
                              static_cast<std::uint64_t>(size * static_cast<long double>(limits.reserve_share)));
    const std::uint64_t spare = free > reserve_bytes_ ? free - reserve_bytes_ : 0;
    if (spare < bytes_) {
      bytes_ = spare;
      bytes_by_free_space_ = true;
    }
    // File systems that make inodes as they go report none.
    if (st.f_files != 0) {
      reserve_inodes_ = static_cast<std::uint64_t>(static_cast<long double>(st.f_files) * limits.reserve_share);
      inodes_ = st.f_favail > reserve_inodes_ ? st.f_favail - reserve_inodes_ : 0;
    }
  }

  std::uint64_t block() const { return block_; }
  // Bytes that `size` bytes of content take: whole blocks (as many as a count holds).
  std::uint64_t blocks_for(std::uint64_t size) const {
    const std::uint64_t blocks = size / block_ + (size % block_ != 0 ? 1 : 0);
    return blocks > std::numeric_limits<std::uint64_t>::max() / block_ ? std::numeric_limits<std::uint64_t>::max()
                                                                       : blocks * block_;
  }

  // The line of the first limit that this use passes, if any.
  std::optional<std::string> passed(std::uint64_t entries, std::uint64_t bytes, std::uint64_t inodes) const {
    const std::string start = "Failed to extract bundle for program " + program_id_ + ": ";
    if (entries > limits_.max_entries) {
      return start + fmt::format("it holds more than {} entries, the most one bundle may hold", limits_.max_entries);
    }
    if (bytes > bytes_) {
      if (!bytes_by_free_space_) {
        return start + fmt::format("it needs more than {} bytes of disk space, the most one bundle may use", bytes_);
      }
      return start + fmt::format("it needs more than {} bytes of disk space, the free space less a reserve of {} bytes",
                                 bytes_, reserve_bytes_);
    }
    if (inodes_ && inodes > *inodes_) {
      return start + fmt::format("it needs more than {} inodes, the free inodes less a reserve of {}", *inodes_,
                                 reserve_inodes_);
    }
    return std::nullopt;
  }

  // The line when an entry of `compressed` bytes that writes `written` bytes passes the limit on
  // what an entry may write per byte of its compressed size.
  std::optional<std::string> ratio_passed(std::string_view entry, std::uint64_t written,
                                          std::uint64_t compressed) const {
    const std::uint64_t bound = compressed > std::numeric_limits<std::uint64_t>::max() / limits_.max_ratio
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : compressed * limits_.max_ratio;
    if (written <= limits_.ratio_floor_bytes || written <= bound) return std::nullopt;
    return fmt::format(
        "Failed to extract bundle for program {}: entry '{}' unpacks to more than {} times its compressed size",
        program_id_, entry, limits_.max_ratio);
  }

 private:
  const ExtractionLimits& limits_;
  std::string program_id_;
  std::uint64_t block_ = 4096;
  std::uint64_t bytes_;
  bool bytes_by_free_space_ = false;
  std::uint64_t reserve_bytes_ = 0;
  std::optional<std::uint64_t> inodes_;
  std::uint64_t reserve_inodes_ = 0;
};

// What one extraction has taken so far. Every entry, every file and directory made and every
// byte written is taken from it before it is made or written; the first limit passed is kept
// as the line that ends the bundle step.
class WriteBudget {
 public:
  explicit WriteBudget(const Room& room) : room_(room) {}

  // One entry of the archive, whatever it makes.
  bool take_entry() { return take(1, 0, 0); }

  // A file or directory made: an inode and a block; one that no entry named (a directory above
  // a file) counts as an entry too.
  bool take_made(bool unnamed) {
    ++made_;
    return take(unnamed ? 1 : 0, room_.block(), 1);
  }

  void start_file(std::string name, std::uint64_t compressed_size) {
    entry_name_ = std::move(name);
    entry_compressed_ = compressed_size;
    entry_written_ = 0;
  }

  bool take_bytes(std::uint64_t n) {
    if (breach_) return false;
    const std::uint64_t written = entry_written_ + n;
    breach_ = room_.ratio_passed(entry_name_, written, entry_compressed_);
    if (breach_) return false;
    if (!take(0, room_.blocks_for(written) - room_.blocks_for(entry_written_), 0)) return false;
    entry_written_ = written;
    return true;
  }

  // Files and directories made so far.
  std::uint64_t made() const { return made_; }
  const std::optional<std::string>& breach() const { return breach_; }

 private:
  bool take(std::uint64_t entries, std::uint64_t bytes, std::uint64_t inodes) {
    if (breach_) return false;
    breach_ = room_.passed(entries_ + entries, bytes_ + bytes, inodes_ + inodes);
    if (breach_) return false;
    entries_ += entries;
    bytes_ += bytes;
    inodes_ += inodes;
    return true;
  }

  const Room& room_;
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t inodes_ = 0;
  std::uint64_t made_ = 0;
  std::string entry_name_;
  std::uint64_t entry_compressed_ = 0;
  std::uint64_t entry_written_ = 0;
  std::optional<std::string> breach_;
};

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
// the budget (the last one is the entry's own when `named`). A part that exists as something
// else ends the walk: whatever is made below it next fails with that file's own error.
std::optional<std::string> make_directories(const fs::path& root, const fs::path& relative, WriteBudget& budget,
                                            bool named) {
  fs::path at = root;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    at /= *part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::nullopt;
      continue;
    }
    if (!budget.take_made(!named || std::next(part) != relative.end())) return "limit";
    if (::mkdir(at.c_str(), 0777) != 0) return errno_text(errno);
  }
  return std::nullopt;
}

// Directories beside the programs' own: ".<id>.new-XXXXXX" receives an extraction, and holds
// a tree on its way out of the program's place; ".<id>.old-XXXXXX" holds the program's tree
// while two renames swap it out, the one tree the repair puts back. Program ids never start
// with ".", so these names are never a program's.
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

// The program id and the mark of a name beside the programs', or nothing.
std::optional<std::pair<std::string, std::string_view>> parse_aside_name(std::string_view name) {
  const std::size_t tail = STAGING_MARK.size() + SUFFIX_LENGTH;
  if (name.size() <= tail + 1 || name.front() != '.') return std::nullopt;
  const std::string_view mark = name.substr(name.size() - tail, STAGING_MARK.size());
  if (mark != STAGING_MARK && mark != REPLACED_MARK) return std::nullopt;
  return std::pair{std::string(name.substr(1, name.size() - 1 - tail)),
                   mark == STAGING_MARK ? STAGING_MARK : REPLACED_MARK};
}

SwapHooksForTests& swap_hooks() {
  static SwapHooksForTests hooks;
  return hooks;
}

void pass(std::string_view point) {
  if (const auto& at = swap_hooks().at_point) at(point);
}

// Flushes a directory's entries (a rename in it) to disk.
void flush_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// A directory opened and locked without waiting; invalid when it cannot be opened or another
// holds its lock.
class DirectoryLock {
 public:
  explicit DirectoryLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      busy_ = true;
      ::close(fd_);
      fd_ = -1;
    }
  }
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), busy_(other.busy_) {}
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }
  // Another holds the lock: a swap is at work on this tree.
  bool busy() const { return busy_; }
  // Still the directory at `path` (not renamed or replaced since it was opened).
  bool is_at(const fs::path& path) const {
    struct stat held {};
    struct stat now {};
    return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
           held.st_ino == now.st_ino;
  }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

// Puts the tree at `incoming` in place of `target` (which may be missing), both in one
// directory: one exchange where the file system has it, two renames otherwise (the tree at
// `target` renamed aside with `aside_mark`, then `incoming` renamed into place). Gives where
// the tree that was at `target` is now, empty when there was none; the error text on failure,
// with both where they were.
platform::Result<fs::path> put_in_place(const fs::path& incoming, const fs::path& target, const std::string& program_id,
                                        std::string_view aside_mark) {
  if (!swap_hooks().without_exchange) {
    if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      pass("exchanged");
      return incoming;
    }
    const int err = errno;
    if (err == ENOENT) {
      if (::rename(incoming.c_str(), target.c_str()) != 0) return Error{errno_text(errno)};
      pass("moved in");
      return fs::path{};
    }
    if (err != EINVAL && err != ENOSYS) return Error{errno_text(err)};
  }
  const fs::path aside = target.parent_path() / aside_name(program_id, aside_mark);
  const bool had_one = ::rename(target.c_str(), aside.c_str()) == 0;
  if (!had_one && errno != ENOENT) return Error{errno_text(errno)};
  if (had_one) pass("moved aside");
  if (::rename(incoming.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (had_one) (void)::rename(aside.c_str(), target.c_str());
    return Error{errno_text(err)};
  }
  pass("moved in");
  return had_one ? aside : fs::path{};
}

std::uint64_t read_le(std::string_view data, std::size_t pos, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(data[pos + i])} << (8 * i);
  return v;
}

// Where the central directory starts and how many entries it says it holds (the zip64 record's
// when the archive has one); nothing when its end record cannot be found.
struct CentralDirectory {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;
};

std::optional<CentralDirectory> find_central_directory(std::string_view data) {
  constexpr std::size_t EOCD_SIZE = 22;
  if (data.size() < EOCD_SIZE) return std::nullopt;
  std::size_t eocd = std::string_view::npos;
  const std::size_t lowest = data.size() > EOCD_SIZE + 0xFFFF ? data.size() - EOCD_SIZE - 0xFFFF : 0;
  for (std::size_t pos = data.size() - EOCD_SIZE + 1; pos-- > lowest;) {
    if (read_le(data, pos, 4) == 0x06054b50) {
      eocd = pos;
      break;
    }
  }
  if (eocd == std::string_view::npos) return std::nullopt;
  CentralDirectory found{read_le(data, eocd + 10, 2), read_le(data, eocd + 16, 4)};
  if ((found.entries == 0xFFFF || found.offset == 0xFFFFFFFF) && eocd >= 20 &&
      read_le(data, eocd - 20, 4) == 0x07064b50) {
    const std::uint64_t z64 = read_le(data, eocd - 20 + 8, 8);
    if (data.size() < 56 || z64 > data.size() - 56 || read_le(data, z64, 4) != 0x06064b50) return std::nullopt;
    found.entries = read_le(data, z64 + 32, 8);
    found.offset = read_le(data, z64 + 48, 8);
  }
  return found;
}

// The entry names exactly as the central directory stores them, in directory order; empty
// when the directory cannot be walked (libzip then reports the archive's state itself).
std::vector<std::string> central_directory_names(std::string_view data, const CentralDirectory& directory) {
  std::vector<std::string> names;
  std::size_t pos = directory.offset;
  for (std::uint64_t i = 0; i < directory.entries; ++i) {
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

void set_swap_hooks_for_tests(SwapHooksForTests hooks) { swap_hooks() = std::move(hooks); }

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

StagedBundle::StagedBundle(fs::path programs_directory, std::string program_id)
    : programs_directory_(std::move(programs_directory)), program_id_(std::move(program_id)) {}

StagedBundle::~StagedBundle() {
  if (!staging_.empty()) {
    std::error_code ec;
    fs::remove_all(staging_, ec);  // what stays behind is removed by the next repair
  }
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> StagedBundle::make() {
  for (;;) {
    const fs::path candidate = programs_directory_ / aside_name(program_id_, STAGING_MARK);
    if (::mkdir(candidate.c_str(), 0777) == 0) {
      staging_ = candidate;
      break;
    }
    if (errno != EEXIST) return errno_text(errno);
  }
  fd_ = ::open(staging_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) return errno_text(errno);
  return std::nullopt;
}

std::optional<std::string> StagedBundle::flush() const {
  if (::syncfs(fd_) != 0) return errno_text(errno);
  return std::nullopt;
}

Status StagedBundle::swap_in() {
  if (swapped_in_ || staging_.empty()) return Error{"the bundle is not staged"};
  auto displaced = put_in_place(staging_, programs_directory_ / program_id_, program_id_, REPLACED_MARK);
  if (!displaced) return displaced.error();
  staging_ = std::move(*displaced);
  swapped_in_ = true;
  flush_directory(programs_directory_);
  pass("swapped");
  return platform::ok_status();
}

Status StagedBundle::swap_back() {
  if (!swapped_in_) return Error{"the bundle is not in place"};
  const fs::path target = programs_directory_ / program_id_;
  fs::path out;
  if (staging_.empty()) {
    // There was no directory before: the new tree goes aside.
    out = programs_directory_ / aside_name(program_id_, STAGING_MARK);
    if (::rename(target.c_str(), out.c_str()) != 0) return Error{errno_text(errno)};
  } else {
    auto displaced = put_in_place(staging_, target, program_id_, STAGING_MARK);
    if (!displaced) return displaced.error();
    out = std::move(*displaced);
  }
  staging_ = std::move(out);
  swapped_in_ = false;
  flush_directory(programs_directory_);
  pass("swapped");
  return platform::ok_status();
}

void ZipManager::repair() const {
  struct Aside {
    fs::path path;
    std::string_view mark;
    DirectoryLock lock;
  };
  std::map<std::string, std::vector<std::pair<std::string, std::string_view>>> by_program;
  if (DIR* d = ::opendir(programs_directory_.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      if (auto parsed = parse_aside_name(entry->d_name)) {
        by_program[parsed->first].emplace_back(entry->d_name, parsed->second);
      }
    }
    ::closedir(d);
  }
  for (const auto& [program_id, names] : by_program) {
    // A swap at work holds a lock on its new tree, wherever that is: such a program is left to it.
    std::vector<Aside> asides;
    bool busy = false;
    for (const auto& [name, mark] : names) {
      Aside aside{programs_directory_ / name, mark, DirectoryLock(programs_directory_ / name)};
      busy = busy || aside.lock.busy();
      if (aside.lock.held()) asides.push_back(std::move(aside));
    }
    const fs::path program_dir = programs_directory_ / program_id;
    struct stat st {};
    const bool missing = ::lstat(program_dir.c_str(), &st) != 0 && errno == ENOENT;
    if (busy || (!missing && DirectoryLock(program_dir).busy())) continue;
    // The process ended between the two renames of a swap: the tree that was in place goes back.
    for (auto& aside : asides) {
      if (!missing || aside.mark != REPLACED_MARK || !aside.lock.is_at(aside.path) ||
          ::rename(aside.path.c_str(), program_dir.c_str()) != 0) {
        continue;
      }
      flush_directory(programs_directory_);
      spdlog::warn("Put back the directory of program {} that an interrupted deployment had moved aside", program_id);
      aside.path.clear();
      break;
    }
    for (const auto& aside : asides) {
      if (aside.path.empty() || !aside.lock.is_at(aside.path)) continue;
      std::error_code ec;
      fs::remove_all(aside.path, ec);
    }
  }
}

platform::Result<std::shared_ptr<StagedBundle>> ZipManager::stage_zip(const std::string& program_id,
                                                                      std::string_view archive) const {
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
  // tree is swapped in.
  repair();
  auto staged = std::make_shared<StagedBundle>(programs_directory_, program_id);
  if (auto err = staged->make()) return fail(fmt::format("Failed to recreate directory '{}': {}", dir_text, *err));
  const fs::path& staging = staged->staging_path();

  // libzip takes an empty input for an empty archive; a download that brought nothing is no
  // bundle.
  if (archive.empty()) {
    return fail(fmt::format("Failed to open ZIP archive for program {}: Not a zip archive", program_id));
  }
  const Room room(programs_directory_, limits_, program_id);
  // An archive of more entries than a bundle may hold is refused before libzip reads its
  // directory into memory.
  const auto directory = find_central_directory(archive);
  if (directory) {
    if (auto passed = room.passed(directory->entries, 0, 0)) return fail(*passed);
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
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  const std::vector<std::string> raw_names =
      directory ? central_directory_names(archive, *directory) : std::vector<std::string>{};
  // The path an entry may be written to, or nothing for an entry that is skipped. libzip turns a
  // NUL inside a stored name into a blank, so the check for NUL bytes looks at the name as the
  // central directory stores it.
  auto entry_name = [&](zip_uint64_t idx) -> std::pair<std::string, std::optional<fs::path>> {
    const char* decoded = zip_get_name(zip.get(), idx, 0);
    std::string name = decoded == nullptr ? std::string() : std::string(decoded);
    if (raw_names.size() == static_cast<std::size_t>(count) && raw_names[idx].find('\0') != std::string::npos) {
      name = raw_names[idx];
    }
    std::optional<fs::path> safe = decoded == nullptr ? std::nullopt : safe_entry_name(name);
    return {std::move(name), std::move(safe)};
  };

  // What the archive declares is checked first, so that a bundle that cannot fit writes nothing;
  // the sizes it declares are enforced as its entries are copied.
  {
    std::uint64_t bytes = 0;
    std::uint64_t inodes = 0;
    for (zip_int64_t index = 0; index < count; ++index) {
      const auto idx = static_cast<zip_uint64_t>(index);
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(zip.get(), idx, ZIP_FL_ENC_RAW, &st) != 0) continue;
      const auto [name, safe] = entry_name(idx);
      if (!safe) continue;
      ++inodes;
      bytes += room.block();
      if (!name.ends_with('/') && (st.valid & ZIP_STAT_SIZE) != 0) {
        const std::uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : 0;
        if (auto passed = room.ratio_passed(printable(name), st.size, compressed)) return fail(*passed);
        bytes += room.blocks_for(st.size);
      }
    }
    if (auto passed = room.passed(static_cast<std::uint64_t>(count), bytes, inodes)) return fail(*passed);
  }

  WriteBudget budget(room);
  std::uint64_t skipped = 0;
  for (zip_int64_t index = 0; index < count; ++index) {
    const auto idx = static_cast<zip_uint64_t>(index);
    if (!budget.take_entry()) return fail(*budget.breach());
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

    const auto [name, safe] = entry_name(idx);
    if (!safe) {
      // Named up to a few; a bundle of many such entries must not flood the log.
      if (++skipped <= SKIPPED_LINES) {
        spdlog::info("Skipping potentially unsafe or invalid path in zip: '{}' for program {}", printable(name),
                     program_id);
      }
      continue;
    }
    // Lines name the path the entry will have once the tree is in place.
    const fs::path target = safe->empty() ? staging : staging / *safe;
    const fs::path shown = safe->empty() ? program_dir : program_dir / *safe;
    const std::string shown_text = shown.string();

    if (!name.empty() && name.back() == '/') {
      spdlog::info("Creating directory: '{}' for program {}", shown_text, program_id);
      auto made = make_directories(staging, *safe, budget, true);
      if (budget.breach()) return fail(*budget.breach());
      if (!made && !fs::is_directory(target)) made = errno_text(ENOTDIR);
      if (made) return fail(fmt::format("Failed to create directory '{}': {}", shown_text, *made));
      continue;
    }

    if (auto made = make_directories(staging, safe->parent_path(), budget, false)) {
      if (budget.breach()) return fail(*budget.breach());
      return fail(fmt::format("Failed to create parent directory '{}': {}", shown.parent_path().string(), *made));
    }
    spdlog::info("Extracting file: '{}' for program {}", shown_text, program_id);
    if (!budget.take_made(false)) return fail(*budget.breach());
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(fmt::format("Failed to create file '{}': {}", shown_text, errno_text(errno)));
    budget.start_file(printable(name), (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : 0);
    auto copy_error = zstd ? copy_zstd(file.get(), st, fd, budget) : copy_decoded(file.get(), st, fd, budget);
    if (::close(fd) != 0 && !copy_error) copy_error = errno_text(errno);
    if (budget.breach()) return fail(*budget.breach());
    if (copy_error) return fail(fmt::format("Failed to copy content to file '{}': {}", shown_text, *copy_error));
  }
  if (skipped > SKIPPED_LINES) {
    spdlog::info("Skipped {} more unsafe or invalid paths in zip for program {}", skipped - SKIPPED_LINES, program_id);
  }
  if (budget.made() == 0) {
    return fail(
        fmt::format("Failed to extract bundle for program {}: none of its entries can be unpacked", program_id));
  }
  // On the disk before it can be swapped in: a power cut after the swap must not find the new
  // tree's files empty.
  if (auto err = staged->flush()) {
    return fail(fmt::format("Failed to flush the bundle for program {} to disk: {}", program_id, *err));
  }
  spdlog::info("File extraction complete for program {}", program_id);
  pass("staged");
  return staged;
}

Status ZipManager::extract_zip(const std::string& program_id, std::string_view archive) const {
  auto staged = stage_zip(program_id, archive);
  if (!staged) return staged.error();
  if (auto swapped = (*staged)->swap_in(); !swapped) {
    return fail(fmt::format("Failed to put the new bundle in place at '{}': {}",
                            (programs_directory_ / program_id).string(), swapped.error().message));
  }
  return platform::ok_status();
}

boost::asio::awaitable<platform::Result<std::shared_ptr<StagedBundle>>> ZipManager::download_and_extract_zip(
    std::string program_id, std::string bundle_url) const {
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
  // Decoding, writing and flushing wait on the disk: off the event loop.
  const std::string& archive = response->body;
  co_return co_await platform::run_blocking([&] { return stage_zip(program_id, archive); });
}

}  // namespace velmora::parts::deploy
