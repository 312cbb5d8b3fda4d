#include "parts/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "parts/errors.hpp"
#include "platform/atomic_file.hpp"

namespace velmora::parts::config {

namespace {

using errors::ErrorCode;

constexpr std::string_view CORE_TAG_PREFIX = "tag:yaml.org,2002:";

// A plain scalar with a control character in it cannot be written back plain (a trailing
// carriage return, for one, would be read as part of the line break); no typed plain value
// holds one, so it is a text and goes out quoted.
bool needs_quotes(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The tag a value must carry when it is read back from what emit_node wrote.
std::string written_tag(const YAML::Node& n) {
  if (n.IsScalar() && n.Tag() == "?" && needs_quotes(n.Scalar())) return "!";
  return n.Tag();
}

// Writes an explicit tag as the file had it: "!!str", "!local" or the verbatim form.
void emit_tag(YAML::Emitter& out, const std::string& tag) {
  if (tag.empty() || tag == "?" || tag == "!") return;
  if (tag.compare(0, CORE_TAG_PREFIX.size(), CORE_TAG_PREFIX) == 0) {
    out << YAML::SecondaryTag(tag.substr(CORE_TAG_PREFIX.size()));
  } else if (tag.front() == '!') {
    out << YAML::LocalTag(tag.substr(1));
  } else {
    out << YAML::VerbatimTag(tag);
  }
}

// Writes a value back keeping its type: explicit tags are written again, scalars that were
// quoted stay quoted (so the text "8080" does not turn into an integer), plain scalars stay
// plain unless they cannot be written plain.
void emit_node(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      break;
    case YAML::NodeType::Scalar:
      if (n.Tag() == "?" && !needs_quotes(n.Scalar())) {
        out << n.Scalar();
      } else {
        emit_tag(out, n.Tag());
        out << YAML::DoubleQuoted << n.Scalar();
      }
      break;
    case YAML::NodeType::Sequence:
      emit_tag(out, n.Tag());
      out << YAML::BeginSeq;
      for (const auto& item : n) emit_node(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Map:
      emit_tag(out, n.Tag());
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        emit_node(out, kv.first);
        out << YAML::Value;
        emit_node(out, kv.second);
      }
      out << YAML::EndMap;
      break;
  }
}

// True when `back`, read from the text that emit_node wrote for `before`, holds the same
// value with the same type.
bool same_value(const YAML::Node& before, const YAML::Node& back) {
  if (before.Type() != back.Type()) return false;
  switch (before.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return true;
    case YAML::NodeType::Scalar:
      return before.Scalar() == back.Scalar() && written_tag(before) == back.Tag();
    case YAML::NodeType::Sequence: {
      if (before.size() != back.size() || before.Tag() != back.Tag()) return false;
      for (std::size_t i = 0; i < before.size(); ++i) {
        if (!same_value(before[i], back[i])) return false;
      }
      return true;
    }
    case YAML::NodeType::Map: {
      if (before.size() != back.size() || before.Tag() != back.Tag()) return false;
      auto b = back.begin();
      for (auto a = before.begin(); a != before.end(); ++a, ++b) {
        if (!same_value(a->first, b->first) || !same_value(a->second, b->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// A rewrite writes aliases out as copies of the values they name. A value that holds itself
// through an alias would never end, and a few lines of aliases can name billions of values;
// trees deeper or larger than any real configuration are therefore not written. Walked with
// a stack of its own, since the tree may be any shape.
constexpr std::size_t kMaxRewriteDepth = 256;
constexpr std::size_t kMaxRewriteValues = 100'000;

bool small_enough_to_rewrite(const YAML::Node& root) {
  std::vector<std::pair<YAML::Node, std::size_t>> pending{{root, 0}};
  std::size_t values = 0;
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxRewriteDepth || ++values > kMaxRewriteValues) return false;
    if (node.IsSequence()) {
      for (const auto& item : node) pending.emplace_back(item, depth + 1);
    } else if (node.IsMap()) {
      for (const auto& kv : node) {
        pending.emplace_back(kv.first, depth + 1);
        pending.emplace_back(kv.second, depth + 1);
      }
    }
  }
  return true;
}

bool is_updated(const std::vector<std::pair<std::string, std::string>>& updates, const std::string& key) {
  for (const auto& u : updates) {
    if (u.first == key) return true;
  }
  return false;
}

}  // namespace

AgentConfig::AgentConfig() : AgentConfig(std::filesystem::path(CONFIG_PATH)) {}

AgentConfig::AgentConfig(std::filesystem::path path)
    : AgentConfig([&] {
        // Anything but a readable regular file holding a YAML mapping is "malformed or missing".
        auto loaded = load(std::move(path));
        if (!loaded) errors::fatal_error(errors::report(ErrorCode::ConfigMalformedOrMissing));
        return std::move(loaded).value();
      }()) {}

platform::Result<AgentConfig> AgentConfig::load(std::filesystem::path path) {
  AgentConfig loaded(std::move(path), Unloaded{});
  const auto unusable = [&](std::string_view cause) {
    return platform::Error{
        fmt::format("{} ({}: {})", errors::report(ErrorCode::ConfigMalformedOrMissing), loaded.path_.string(), cause)};
  };
  try {
    // Opened without waiting: a FIFO or a device at the path would hold a blocking open until
    // someone wrote to it. Its type is checked before a byte is read.
    const int fd = ::open(loaded.path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return unusable(std::strerror(errno));
    const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* f) { ::close(*f); });
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unusable(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return unusable("not a regular file");
    std::string text;
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unusable(std::strerror(errno));
      if (n == 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    loaded.config = YAML::Load(text);
  } catch (const std::exception& e) {
    // The YAML reader's errors, and memory running out while the text is read or parsed.
    return unusable(e.what());
  }
  if (!loaded.config.IsMap()) return unusable("not a YAML mapping");
  return loaded;
}

std::optional<std::string> AgentConfig::get_text(const std::string& key) const {
  if (!config.IsMap()) return std::nullopt;
  const YAML::Node v = config[key];
  if (!v.IsDefined() || !v.IsScalar()) return std::nullopt;
  return v.Scalar();
}

std::string AgentConfig::get_agent_id() const {
  auto v = get_text("agent_id");
  if (!v) errors::fatal_error(errors::report(ErrorCode::ConfigMissingAgentId));
  return *v;
}

std::string AgentConfig::get_agent_secret() const {
  auto v = get_text("agent_secret");
  if (!v) errors::fatal_error(errors::report(ErrorCode::ConfigMissingAgentSecret));
  return *v;
}

platform::Result<Credentials> AgentConfig::credentials() const {
  auto id = get_text("agent_id");
  if (!id) return platform::Error{errors::report(ErrorCode::ConfigMissingAgentId)};
  auto secret = get_text("agent_secret");
  if (!secret) return platform::Error{errors::report(ErrorCode::ConfigMissingAgentSecret)};
  return Credentials{std::move(*id), std::move(*secret)};
}

std::uint16_t AgentConfig::get_http_port() const {
  const auto text = get_text("http_port");
  if (!text || text->empty()) return DEFAULT_HTTP_PORT;
  std::string_view digits(*text);
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return DEFAULT_HTTP_PORT;
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return DEFAULT_HTTP_PORT;
  if (negative || value == 0 || value > 65535) return DEFAULT_HTTP_PORT;
  return static_cast<std::uint16_t>(value);
}

AgentConfig::WriteError AgentConfig::rewrite(const std::vector<std::pair<std::string, std::string>>& updates,
                                             std::optional<unsigned> mode) const {
  // Work from this object's own copy of the tree, as loaded.
  if (!config.IsMap() || !small_enough_to_rewrite(config)) return WriteError::Deserialize;
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& kv : config) {
    if (!kv.first.IsScalar()) return WriteError::Deserialize;
    const std::string key = kv.first.Scalar();
    if (is_updated(updates, key)) continue;
    out << YAML::Key;
    emit_node(out, kv.first);
    out << YAML::Value;
    emit_node(out, kv.second);
  }
  for (const auto& [key, value] : updates) {
    out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
  }
  out << YAML::EndMap;
  if (!out.good()) return WriteError::Serialize;
  std::string text = out.c_str();
  text += '\n';
  if (!reads_back_unchanged(text, updates)) return WriteError::Serialize;
  platform::AtomicWriteOptions options;
  if (mode) options.mode = static_cast<mode_t>(*mode);
  return platform::write_file_atomically(path_, text, options).ok() ? WriteError::None : WriteError::Write;
}

bool AgentConfig::reads_back_unchanged(const std::string& text,
                                       const std::vector<std::pair<std::string, std::string>>& updates) const {
  // A value the writer cannot represent (text that is not UTF-8 inside quotes, for one) would
  // come back changed: such a rewrite is refused rather than corrupting the other keys.
  YAML::Node back;
  try {
    back = YAML::Load(text);
  } catch (const YAML::Exception&) {
    return false;
  }
  if (!back.IsMap()) return false;
  auto b = back.begin();
  for (const auto& kv : config) {
    if (is_updated(updates, kv.first.Scalar())) continue;
    if (b == back.end() || !same_value(kv.first, b->first) || !same_value(kv.second, b->second)) return false;
    ++b;
  }
  for (const auto& [key, value] : updates) {
    if (b == back.end() || !b->first.IsScalar() || b->first.Scalar() != key || !b->second.IsScalar() ||
        b->second.Scalar() != value || b->second.Tag() != "!") {
      return false;
    }
    ++b;
  }
  return b == back.end();
}

platform::Status AgentConfig::set_device_name(const std::string& name) const {
  const auto prefix = errors::code_text(ErrorCode::ConfigMalformedOrMissing) + " - ";
  switch (rewrite({{"device_name", name}})) {
    case WriteError::None:
      return platform::ok_status();
    case WriteError::Deserialize:
      return platform::Error{prefix + "Could not deserialize config into map"};
    case WriteError::Serialize:
      return platform::Error{prefix + "Could not serialize updated config"};
    case WriteError::Write:
      return platform::Error{prefix + "Failed to write updated config to file"};
  }
  return platform::Error{prefix + "Failed to write updated config to file"};
}

bool AgentConfig::set_noise_keypair(const std::string& private_key_hex, const std::string& public_key_hex) const {
  // With the private key in it, the file is for its owner's eyes only.
  return rewrite({{"noise_private_key", private_key_hex}, {"noise_public_key", public_key_hex}}, 0600) !=
         WriteError::None;
}

}  // namespace velmora::parts::config
