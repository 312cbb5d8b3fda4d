// A directory's whole tree as it would compare byte for byte, for tests that check that nothing
// in it changed.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

namespace velmora::testing {

// Each entry's path relative to `dir`, with its permission bits, type and content (size and
// hash of a file; a link's target).
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    std::string what = std::to_string(static_cast<int>(status.permissions())) + " ";
    if (fs::is_symlink(status)) {
      what += "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      what += "dir";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      what += "file " + std::to_string(content.size()) + " " + std::to_string(std::hash<std::string>{}(content));
    }
    out[it->path().lexically_relative(dir).string()] = what;
  }
  return out;
}

}  // namespace velmora::testing
