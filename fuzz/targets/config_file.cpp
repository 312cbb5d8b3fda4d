// The agent's configuration file as it is loaded at start-up, read through the accessors,
// and rewritten when the agent stores its Noise key pair and its device name. Texts that are
// not a YAML mapping end the process by design and are skipped here. After a rewrite that
// went through, every other key must read back with the same type, tag and value, and the
// stored keys with the values given.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/support.hpp"
#include "parts/config.hpp"
#include "terminal/text.hpp"

namespace config = velmora::parts::config;

namespace {

bool has_control_character(const std::string& text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Same type, tag and text. A plain scalar with a control character in it is text whatever the
// schema, and may come back quoted.
bool same_node(const YAML::Node& a, const YAML::Node& b) {
  if (a.Type() != b.Type()) return false;
  const bool requoted = a.IsScalar() && a.Tag() == "?" && b.Tag() == "!" && has_control_character(a.Scalar());
  if (a.Tag() != b.Tag() && !requoted) return false;
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      return a.Scalar() == b.Scalar();
    case YAML::NodeType::Sequence:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_node(a[i], b[i])) return false;
      }
      return true;
    case YAML::NodeType::Map: {
      if (a.size() != b.size()) return false;
      auto j = b.begin();
      for (auto i = a.begin(); i != a.end(); ++i, ++j) {
        if (!same_node(i->first, j->first) || !same_node(i->second, j->second)) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

// The file's keys other than the updated ones, in their order, must come back unchanged.
void check_rewrite(const YAML::Node& before, const std::filesystem::path& path,
                   const std::vector<std::pair<std::string, std::string>>& updates) {
  const config::AgentConfig after(path);
  auto b = after.config.begin();
  for (const auto& kv : before) {
    const std::string key = kv.first.Scalar();
    bool updated = false;
    for (const auto& u : updates) updated = updated || u.first == key;
    if (updated) continue;
    FUZZ_CHECK(b != after.config.end());
    FUZZ_CHECK(same_node(kv.first, b->first));
    FUZZ_CHECK(same_node(kv.second, b->second));
    ++b;
  }
  for (const auto& [key, value] : updates) FUZZ_CHECK(after.get_text(key) == value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrilo_fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrilo_fuzz::Input in(data, size);
  const std::string name(in.piece());
  const std::string_view text = in.rest();

  YAML::Node tree;
  try {
    tree = YAML::Load(std::string(text));
  } catch (const YAML::Exception&) {
    return 0;
  }
  if (!tree.IsMap()) return 0;

  const auto path = tavrilo_fuzz::scratch_directory() / "default.yml";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const config::AgentConfig cfg(path);
  const std::uint16_t port = cfg.get_http_port();
  FUZZ_CHECK(port != 0);
  for (const char* key : {"agent_id", "agent_secret", "device_name", "noise_private_key"}) (void)cfg.get_text(key);

  // A rewrite that cannot keep every other value is refused and leaves the file alone.
  const std::vector<std::pair<std::string, std::string>> keys = {{"noise_private_key", std::string(64, 'a')},
                                                                 {"noise_public_key", std::string(64, 'b')}};
  if (cfg.set_noise_keypair(keys[0].second, keys[1].second)) {
    std::ifstream back(path, std::ios::binary);
    const std::string unchanged((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    FUZZ_CHECK(unchanged == text);
    return 0;
  }
  check_rewrite(cfg.config, path, keys);

  // The device name comes from the cloud's JSON answer, so it is always valid UTF-8. A file
  // that took one rewrite takes the next, unless the name itself cannot be written unchanged
  // (a Unicode noncharacter, say): that name is refused and the file left alone.
  if (!edge_terminal::text::is_valid_utf8(name)) return 0;
  const config::AgentConfig written(path);
  std::string file_before;
  {
    std::ifstream in(path, std::ios::binary);
    file_before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!written.set_device_name(name).ok()) {
    std::ifstream back(path, std::ios::binary);
    const std::string unchanged((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    FUZZ_CHECK(unchanged == file_before);
    return 0;
  }
  check_rewrite(written.config, path, {{"device_name", name}});
  return 0;
}
