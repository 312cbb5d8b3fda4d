#include "parts/terminal_identity.hpp"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/encoding.hpp"

namespace velmora::parts::terminal_identity {

namespace {

using edge_terminal::noise::AgentKeypair;

// Held around the whole look-up-or-create step, so concurrent first creations wait for one
// another.
std::mutex g_identity_mutex;

std::mutex g_generator_mutex;
KeypairGenerator g_generator;

// Valid: both keys usable. PrivateOnly: a usable private key with the public key derived from
// it, since the stored one is absent or unusable. Malformed: a private key that cannot serve.
enum class Stored { Absent, Malformed, PrivateOnly, Valid };

struct StoredPair {
  Stored state = Stored::Absent;
  AgentKeypair pair;
};

// A pair this run made or completed but could not store, and the file it belongs in. Guarded
// by g_identity_mutex.
struct KeptPair {
  std::filesystem::path file;
  AgentKeypair pair;
};
std::optional<KeptPair> g_kept;

std::optional<edge_terminal::Bytes> decode_key(const std::string& hex) {
  auto bytes = platform::encoding::hex_decode(hex);
  if (!bytes || bytes->empty()) return std::nullopt;
  return edge_terminal::Bytes(bytes->begin(), bytes->end());
}

StoredPair read_stored(const config::AgentConfig& config) {
  const auto private_hex = config.get_text("noise_private_key");
  const auto public_hex = config.get_text("noise_public_key");
  if (!private_hex) return {};
  auto private_key = decode_key(*private_hex);
  if (!private_key) return {Stored::Malformed, {}};
  if (auto public_key = public_hex ? decode_key(*public_hex) : std::nullopt) {
    return {Stored::Valid, AgentKeypair{std::move(*public_key), std::move(*private_key)}};
  }
  auto derived = edge_terminal::noise::public_key_of(*private_key);
  if (!derived) return {Stored::Malformed, {}};
  return {Stored::PrivateOnly, AgentKeypair{std::move(derived).value(), std::move(*private_key)}};
}

bool same_pair(const AgentKeypair& a, const AgentKeypair& b) {
  return a.public_key == b.public_key && a.private_key == b.private_key;
}

edge_terminal::Expected<AgentKeypair, edge_terminal::noise::NoiseError> generate() {
  KeypairGenerator generator;
  {
    std::lock_guard lk(g_generator_mutex);
    generator = g_generator;
  }
  return generator ? generator() : edge_terminal::noise::generate_keypair();
}

std::string to_hex(const edge_terminal::Bytes& bytes) {
  return platform::encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::optional<AgentKeypair> load_or_create(const config::AgentConfig& config) {
  std::lock_guard lk(g_identity_mutex);
  if (auto stored = read_stored(config); stored.state == Stored::Valid) return std::move(stored.pair);

  std::error_code ec;
  const auto file = std::filesystem::absolute(config.path(), ec);
  const bool kept = g_kept && g_kept->file == file;
  // `config` may have been loaded before another caller stored a pair: look at the file as it
  // is now, and write from that copy so no key stored meanwhile is lost.
  const auto current = config::AgentConfig::load(config.path());
  if (!current) {
    spdlog::error("Could not read the Noise identity: {}", current.error().message);
    if (kept) return g_kept->pair;
    return std::nullopt;
  }
  auto stored = read_stored(*current);
  if (stored.state == Stored::Valid) {
    if (kept) g_kept.reset();
    return std::move(stored.pair);
  }

  AgentKeypair pair;
  std::string_view stored_line = "Enrolled a new Noise identity for the terminal capability";
  if (stored.state == Stored::PrivateOnly) {
    // The private key is the identity the cloud knows: it is kept, never replaced.
    pair = std::move(stored.pair);
    stored_line = "Stored the Noise public key derived from the configured private key";
  } else if (kept) {
    pair = g_kept->pair;
  } else {
    if (stored.state == Stored::Malformed) spdlog::error("Noise identity in config is malformed; regenerating");
    auto generated = generate();
    if (!generated) {
      spdlog::error("Failed to generate Noise keypair: {}", generated.error().to_string());
      return std::nullopt;
    }
    pair = std::move(generated).value();
  }
  if (current->set_noise_keypair(to_hex(pair.private_key), to_hex(pair.public_key))) {
    // Kept for the rest of the run, so that every caller gets this same pair; reported once.
    if (!kept || !same_pair(g_kept->pair, pair)) {
      spdlog::error("Failed to persist Noise identity; will retry next authenticate");
    }
    g_kept = KeptPair{file, pair};
  } else {
    spdlog::info("{}", stored_line);
    if (kept) g_kept.reset();
  }
  return pair;
}

std::optional<std::string> ensure_public_key_hex(const config::AgentConfig& config) {
  auto pair = load_or_create(config);
  if (!pair) return std::nullopt;
  return to_hex(pair->public_key);
}

void set_generator_for_tests(KeypairGenerator generator) {
  std::lock_guard lk(g_generator_mutex);
  g_generator = std::move(generator);
}

}  // namespace velmora::parts::terminal_identity
