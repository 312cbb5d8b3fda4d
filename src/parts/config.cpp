#include "parts/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "parts/errors.hpp"

namespace velmora::parts::config {

namespace {

using errors::ErrorCode;

bool is_quoted_scalar(const YAML::Node& n) { return n.IsScalar() && n.Tag() == "!"; }

// Writes a value back keeping its type: scalars that were quoted stay quoted (so the text
// "8080" does not turn into an integer), plain scalars stay plain.
void emit_node(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      break;
    case YAML::NodeType::Scalar:
      if (is_quoted_scalar(n)) {
        out << YAML::DoubleQuoted << n.Scalar();
      } else {
        out << n.Scalar();
      }
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : n) emit_node(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Map:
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

// Replaces the file's content atomically: a temporary file in the same directory with the
// old file's mode and owner, then a rename. A file we may not write to is left alone.
bool replace_file(const std::filesystem::path& path, const std::string& text) {
  mode_t mode = 0644;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) return false;
    ::close(probe);
    mode = st.st_mode & 07777;
    uid = st.st_uid;
    gid = st.st_gid;
  } else if (errno != ENOENT) {
    return false;
  }
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  if (ok && uid != static_cast<uid_t>(-1)) (void)::fchown(fd, uid, gid);
  const char* p = text.data();
  size_t left = text.size();
  while (ok && left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(tmpl.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmpl.c_str());
  return ok;
}

}  // namespace

AgentConfig::AgentConfig() : AgentConfig(std::filesystem::path(CONFIG_PATH)) {}

AgentConfig::AgentConfig(std::filesystem::path path) : path_(std::move(path)) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) errors::fatal_error(errors::report(ErrorCode::ConfigMalformedOrMissing));
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) errors::fatal_error(errors::report(ErrorCode::ConfigMalformedOrMissing));
  try {
    config = YAML::Load(buf.str());
  } catch (const YAML::Exception&) {
    errors::fatal_error(errors::report(ErrorCode::ConfigMalformedOrMissing));
  }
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

AgentConfig::WriteError AgentConfig::rewrite(const std::vector<std::pair<std::string, std::string>>& updates) const {
  // Work from this object's own copy of the tree, as loaded.
  if (!config.IsMap() && !config.IsNull()) return WriteError::Deserialize;
  YAML::Emitter out;
  out << YAML::BeginMap;
  if (config.IsMap()) {
    for (const auto& kv : config) {
      if (!kv.first.IsScalar()) return WriteError::Deserialize;
      const std::string key = kv.first.Scalar();
      bool replaced = false;
      for (const auto& u : updates) replaced = replaced || u.first == key;
      if (replaced) continue;
      out << YAML::Key;
      emit_node(out, kv.first);
      out << YAML::Value;
      emit_node(out, kv.second);
    }
  }
  for (const auto& [key, value] : updates) {
    out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
  }
  out << YAML::EndMap;
  if (!out.good()) return WriteError::Serialize;
  std::string text = out.c_str();
  text += '\n';
  return replace_file(path_, text) ? WriteError::None : WriteError::Write;
}

void AgentConfig::set_device_name(const std::string& name) const {
  const auto prefix = errors::code_text(ErrorCode::ConfigMalformedOrMissing) + " - ";
  switch (rewrite({{"device_name", name}})) {
    case WriteError::None:
      return;
    case WriteError::Deserialize:
      errors::fatal_error(prefix + "Could not deserialize config into map");
    case WriteError::Serialize:
      errors::fatal_error(prefix + "Could not serialize updated config");
    case WriteError::Write:
      errors::fatal_error(prefix + "Failed to write updated config to file");
  }
}

bool AgentConfig::set_noise_keypair(const std::string& private_key_hex, const std::string& public_key_hex) const {
  return rewrite({{"noise_private_key", private_key_hex}, {"noise_public_key", public_key_hex}}) != WriteError::None;
}

}  // namespace velmora::parts::config
