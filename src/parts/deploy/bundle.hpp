// Program bundles: the directory of unpacked bundles, and the download and unpacking of one
// program's zip bundle into its own directory (the bundle flow mounts that directory into the
// program's container). A bundle is unpacked beside the program's directory and swapped in
// whole only when the deployment is ready for it, so the directory always holds the old program
// or the new one, even across the end of the process (repair() finishes or undoes a swap).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// Bounds on what one extraction takes from the file system, counted as it is written (what the
// archive declares is checked first, then not trusted).
struct ExtractionLimits {
  // Disk space, counted as the file system hands it out: a block for each file and directory
  // made, and each file's content in whole blocks. At most this much, and at most the file
  // system's free space less its reserve (reserve_share of the file system, at most
  // max_reserve_bytes).
  std::uint64_t max_total_bytes = std::uint64_t{4} << 30;
  double reserve_share = 0.10;
  std::uint64_t max_reserve_bytes = std::uint64_t{256} << 20;
  // Inodes (one per file and directory made): at most the file system's free inodes less
  // reserve_share of all its inodes.
  // Entries of the archive, each counted whatever it makes (a repeated or skipped one too), and
  // the directories made above a file.
  std::uint64_t max_entries = 100'000;
  // Bytes one entry may write per byte of its compressed size, once it has written more than
  // ratio_floor_bytes.
  std::uint64_t max_ratio = 1000;
  std::uint64_t ratio_floor_bytes = std::uint64_t{16} << 20;
};

// A bundle unpacked whole beside its program's directory (".<id>.new-XXXXXX") and flushed to
// disk, not yet in place: the program's directory is as it was until swap_in(). Dropping it
// removes the tree that is not in place (the new one before the swap, the old one after it),
// so it is dropped on the blocking pool. While it lives, the repair leaves its program alone.
class StagedBundle {
 public:
  StagedBundle(std::filesystem::path programs_directory, std::string program_id);
  StagedBundle(const StagedBundle&) = delete;
  StagedBundle& operator=(const StagedBundle&) = delete;
  ~StagedBundle();

  // Makes the empty staging directory and locks it; the error text on failure.
  std::optional<std::string> make();
  const std::filesystem::path& staging_path() const { return staging_; }
  // The flush of everything written into it (syncfs); the error text on failure.
  std::optional<std::string> flush() const;

  // Puts the new tree in place of the program's directory in one exchange of the two (where the
  // file system cannot exchange them: the old tree renamed aside, then the new one into place),
  // then flushes the programs directory. The old tree is kept aside for swap_back() until this
  // is dropped. Blocks on the disk; the error text on failure, with the directory as it was.
  platform::Status swap_in();
  // Puts the old tree back in place (or none, when there was none) the same way: the new
  // program's container could not be made.
  platform::Status swap_back();

 private:
  std::filesystem::path programs_directory_;
  std::string program_id_;
  // The tree that is not in place, removed on drop; empty when there is none.
  std::filesystem::path staging_;
  // Locks the new tree wherever it is.
  int fd_ = -1;
  bool swapped_in_ = false;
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

  // Downloads the bundle from the URL (https only) and unpacks it beside the program's directory
  // as stage_zip does, on the blocking pool. Every failure is logged once; the result carries
  // the same text. A program id that is not valid is refused before anything is touched.
  boost::asio::awaitable<platform::Result<std::shared_ptr<StagedBundle>>> download_and_extract_zip(
      std::string program_id, std::string bundle_url) const;

  // Unpacks the archive (the whole zip file in memory) into a new directory beside the
  // program's, within the limits, and flushes it to disk; the program's directory is not
  // touched. On failure nothing is left. First repairs what interrupted swaps left. Blocks on
  // the disk.
  platform::Result<std::shared_ptr<StagedBundle>> stage_zip(const std::string& program_id,
                                                            std::string_view archive) const;

  // stage_zip(), then the new tree swapped in at once in place of the program's directory.
  platform::Status extract_zip(const std::string& program_id, std::string_view archive) const;

  // What swaps interrupted by the end of the process left beside the programs' directories: a
  // program whose directory is missing gets back its old tree (".<id>.old-XXXXXX"); every other
  // tree beside the programs' is removed. Trees of a swap still at work (locked) are left alone.
  // Blocks on the disk.
  void repair() const;

 private:
  std::filesystem::path programs_directory_;
  ExtractionLimits limits_;
};

// Test-only: the points a swap passes, named as they are passed ("staged" once the new tree is
// flushed, "exchanged", "moved aside", "moved in", "swapped" once the directory holding both is
// flushed), so that a test can end the process at one; with `without_exchange` the swap takes
// the two renames it takes where the file system cannot exchange two directories.
struct SwapHooksForTests {
  std::function<void(std::string_view point)> at_point;
  bool without_exchange = false;
};
void set_swap_hooks_for_tests(SwapHooksForTests hooks);

}  // namespace velmora::parts::deploy
