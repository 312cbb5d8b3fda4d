#include "parts/deploy/bundle.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zstd.h>

#include <array>
#include <boost/crc.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "parts/durations.hpp"
#include "parts/program_id.hpp"
#include "parts/system_info.hpp"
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

// Copies an entry that libzip decompresses itself (stored, deflate, bzip2). The output is
// bounded by the size the archive declares, so a forged header cannot fill the disk.
std::optional<std::string> copy_decoded(zip_file_t* file, const zip_stat_t& st, int fd) {
  std::vector<char> buffer(COPY_CHUNK);
  zip_uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) return zip_error_text(zip_file_get_error(file));
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    if (total > st.size) return "entry is larger than its declared size";
    if (auto err = write_all(fd, buffer.data(), static_cast<std::size_t>(n))) return err;
  }
  if (total != st.size) return "entry is shorter than its declared size";
  return std::nullopt;
}

// Copies a zstd entry: the raw frames are decoded here (legacy v0.4 to v0.7 frames included),
// checked against the declared size and CRC-32.
std::optional<std::string> copy_zstd(zip_file_t* file, const zip_stat_t& st, int fd) {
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
      if (auto err = write_all(fd, out_buffer.data(), out.pos)) return err;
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
    if (auto err = write_all(fd, out_buffer.data(), out.pos)) return err;
  }
  if (any_input && last_hint != 0) return "zstd: truncated frame";
  if (total != st.size) return "entry is shorter than its declared size";
  if (crc.checksum() != st.crc) return "CRC error";
  return std::nullopt;
}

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

ZipManager::ZipManager(fs::path programs_directory) : programs_directory_(std::move(programs_directory)) {}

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
  // The id names a directory that is removed with everything below it: only a plain name
  // may reach the file system.
  if (!program_id::check(program_id, "unpacking a bundle")) {
    return Error{"invalid program id '" + program_id::printable(program_id) + "'"};
  }
  const fs::path program_dir = fs::path(get_program_base_path()) / program_id;
  const std::string dir_text = program_dir.string();
  spdlog::info("Preparing bundle directory at '{}'", dir_text);
  if (!system_info::is_valid_utf8(dir_text)) return fail(fmt::format("Program path is not valid UTF-8: {}", dir_text));

  if (auto st = recreate_directory(program_dir); !st) {
    return fail(fmt::format("Failed to recreate directory '{}': {}", dir_text, st.error().message));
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
    const fs::path target = safe->empty() ? program_dir : program_dir / *safe;
    const std::string target_text = target.string();

    if (!name.empty() && name.back() == '/') {
      spdlog::info("Creating directory: '{}' for program {}", target_text, program_id);
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return fail(fmt::format("Failed to create directory '{}': {}", target_text, ec.message()));
      continue;
    }

    const fs::path parent = target.parent_path();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(parent, ec))) {
      fs::create_directories(parent, ec);
      if (ec) return fail(fmt::format("Failed to create parent directory '{}': {}", parent.string(), ec.message()));
    }
    spdlog::info("Extracting file: '{}' for program {}", target_text, program_id);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(fmt::format("Failed to create file '{}': {}", target_text, errno_text(errno)));
    auto copy_error = zstd ? copy_zstd(file.get(), st, fd) : copy_decoded(file.get(), st, fd);
    if (::close(fd) != 0 && !copy_error) copy_error = errno_text(errno);
    if (copy_error) return fail(fmt::format("Failed to copy content to file '{}': {}", target_text, *copy_error));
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
  co_return extract_zip(program_id, response->body);
}

}  // namespace velmora::parts::deploy
