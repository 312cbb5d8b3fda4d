// Access object over the agent's configuration file "config/default.yml".
//
// Each object loads the file once when it is made and never reloads; users make a fresh
// object whenever they need a setting, so a value written by one component is seen by the
// next load. At start-up an unusable file ends the process (code 7); once the agent runs, a
// load that fails (no descriptor or memory free, the file gone or broken) fails only the
// operation that asked for it. A rewrite that fails never ends the process.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace velmora::parts::config {

inline constexpr const char* CONFIG_PATH = "config/default.yml";
inline constexpr std::uint16_t DEFAULT_HTTP_PORT = 8523;

// The agent's credentials.
struct Credentials {
  std::string agent_id;
  std::string agent_secret;
};

class AgentConfig {
 public:
  // Start-up loads: "config/default.yml" relative to the working directory, or the given file
  // (tests point this at a temporary file). An unusable file ends the process with code 7.
  AgentConfig();
  explicit AgentConfig(std::filesystem::path path);

  // Loads once the agent runs: the file, or an error that starts with the report of code 7
  // and names the cause (the system's error text, the YAML reader's, "not a regular file" or
  // "not a YAML mapping"). Only a regular file is read, and nothing at the path makes the load
  // wait (a FIFO is refused without opening it for reading).
  static platform::Result<AgentConfig> load(std::filesystem::path path = CONFIG_PATH);

  // Required keys, read at start-up: an absent key ends the process with code 8 or 9.
  std::string get_agent_id() const;
  std::string get_agent_secret() const;
  // Both required keys, read once the agent runs: an absent key is an error with the report of
  // code 8 or 9.
  platform::Result<Credentials> credentials() const;
  // 1..65535, otherwise 8523. Never fails.
  std::uint16_t get_http_port() const;

  // Stores `device_name`. The name comes from the cloud: a failure is the error of the command
  // that brought it, not of the process. The error text is "TVX-E10007 - " and what failed
  // ("Could not serialize updated config" for a name the writer cannot store unchanged); the
  // file is then left as it was. Logs nothing itself.
  platform::Status set_device_name(const std::string& name) const;
  // Stores `noise_private_key` and `noise_public_key`, leaving the file readable and writable by
  // its owner only (0600) whatever its mode was (unless the agent is neither root nor the
  // file's owner); returns true when the file was NOT written.
  bool set_noise_keypair(const std::string& private_key_hex, const std::string& public_key_hex) const;

  // A key read as text: scalars give their text form; absent, null, lists and mappings give nothing.
  std::optional<std::string> get_text(const std::string& key) const;

  // The file this object was loaded from.
  const std::filesystem::path& path() const { return path_; }

  // The key tree as loaded.
  YAML::Node config;

 private:
  struct Unloaded {};
  AgentConfig(std::filesystem::path path, Unloaded) : path_(std::move(path)) {}

  enum class WriteError { None, Deserialize, Serialize, Write };
  // Rewrites the file with `updates`; it keeps its mode unless `mode` is given.
  WriteError rewrite(const std::vector<std::pair<std::string, std::string>>& updates,
                     std::optional<unsigned> mode = std::nullopt) const;
  bool reads_back_unchanged(const std::string& text,
                            const std::vector<std::pair<std::string, std::string>>& updates) const;

  std::filesystem::path path_;
};

}  // namespace velmora::parts::config
