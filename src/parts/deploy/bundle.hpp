// Program bundles: the directory of unpacked bundles, and the download and unpacking of one
// program's zip bundle into its own directory (the bundle flow mounts that directory into the
// program's container).
#pragma once

#include <boost/asio/awaitable.hpp>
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

class ZipManager {
 public:
  // Unpacks under PROGRAMS_DIRECTORY.
  ZipManager();
  // Unpacks under another directory (tests point this at a temporary directory).
  explicit ZipManager(std::filesystem::path programs_directory);

  // The programs directory with a trailing "/", for example "/opt/tavrilo/programs/".
  std::string get_program_base_path() const;

  // The text with "/" appended unless it is empty or already ends in "/" or "\".
  static std::string ensure_trailing_slash(std::string_view text);

  // Removes the path with everything below it when it exists, then creates it as a directory
  // (one level, mode 0777 before the umask). The error is the file-system error's text.
  static platform::Status recreate_directory(const std::filesystem::path& path);

  // Downloads the bundle from the URL and unpacks it into the program's directory, which is
  // recreated first. Every failure is logged once; the result carries the same text.
  // A program id that is not a valid container name is refused before anything is touched.
  boost::asio::awaitable<platform::Status> download_and_extract_zip(std::string program_id,
                                                                    std::string bundle_url) const;

  // The unpacking half of download_and_extract_zip: recreates the program's directory and
  // writes the archive's entries into it. The archive is the whole zip file in memory.
  platform::Status extract_zip(const std::string& program_id, std::string_view archive) const;

 private:
  std::filesystem::path programs_directory_;
};

}  // namespace velmora::parts::deploy
