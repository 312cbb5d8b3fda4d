// Program bundles: the directory of unpacked bundles, and the download and unpacking of one
// program's zip bundle into its own directory (the bundle flow mounts that directory into the
// program's container).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace velmora::parts::deploy {

// Where bundles are unpacked in production; the directory itself must already exist.
inline constexpr const char* PROGRAMS_DIRECTORY = "/opt/tavrilo/programs";

// The path an archive entry may be written to, relative to the program's directory: nothing
// for a name that holds a NUL byte, starts at a root or a drive prefix, or whose ".."
// components climb above the top. "." and empty components are dropped.
std::optional<std::filesystem::path> safe_entry_name(std::string_view name);

// Bounds on what one extraction writes, counted as it is written (what the archive declares
// is not trusted).
struct ExtractionLimits {
  // Bytes written in all: at most this many, and at most the file system's free space less its
  // reserve (the larger of reserve_share of the file system and min_reserve_bytes).
  std::uint64_t max_total_bytes = std::uint64_t{4} << 30;
  double reserve_share = 0.10;
  std::uint64_t min_reserve_bytes = std::uint64_t{256} << 20;
  // Files and directories made, the directories above a file included.
  std::uint64_t max_entries = 100'000;
  // Bytes one entry may write per byte of its compressed size, once it has written more than
  // ratio_floor_bytes.
  std::uint64_t max_ratio = 1000;
  std::uint64_t ratio_floor_bytes = std::uint64_t{16} << 20;
};

class ZipManager {
 public:
  // Unpacks under PROGRAMS_DIRECTORY with the default limits.
  ZipManager();
  // Unpacks under another directory (tests point this at a temporary directory).
  explicit ZipManager(std::filesystem::path programs_directory, ExtractionLimits limits = {});

  // The programs directory with a trailing "/", for example "/opt/tavrilo/programs/".
  std::string get_program_base_path() const;

  // The text with "/" appended unless it is empty or already ends in "/" or "\".
  static std::string ensure_trailing_slash(std::string_view text);

  // Removes the path with everything below it when it exists, then creates it as a directory
  // (one level, mode 0777 before the umask). The error is the file-system error's text.
  static platform::Status recreate_directory(const std::filesystem::path& path);

  // Downloads the bundle from the URL (https only) and unpacks it as extract_zip does, on the
  // blocking pool. Every failure is logged once; the result carries the same text.
  // A program id that is not a valid container name is refused before anything is touched.
  boost::asio::awaitable<platform::Status> download_and_extract_zip(std::string program_id,
                                                                    std::string bundle_url) const;

  // The unpacking half of download_and_extract_zip; blocks on the disk. The archive (the whole
  // zip file in memory) is unpacked into a new directory beside the program's, within the
  // limits; only once it is whole does it replace the program's directory. On any failure the
  // program's directory is left as it was and what was written is removed. Directories left
  // beside the programs' by an extraction that was interrupted are removed first.
  platform::Status extract_zip(const std::string& program_id, std::string_view archive) const;

 private:
  std::filesystem::path programs_directory_;
  ExtractionLimits limits_;
};

}  // namespace velmora::parts::deploy
