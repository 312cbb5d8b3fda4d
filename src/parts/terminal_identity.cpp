#include "parts/terminal_identity.hpp"

#include <spdlog/spdlog.h>

#include <mutex>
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

enum class Stored { Absent, Malformed, Valid };

struct StoredPair {
  Stored state = Stored::Absent;
  AgentKeypair pair;
};

std::optional<edge_terminal::Bytes> decode_key(const std::string& hex) {
  auto bytes = platform::encoding::hex_decode(hex);
  if (!bytes || bytes->empty()) return std::nullopt;
  return edge_terminal::Bytes(bytes->begin(), bytes->end());
}

StoredPair read_stored(const config::AgentConfig& config) {
  const auto private_hex = config.get_text("noise_private_key");
  const auto public_hex = config.get_text("noise_public_key");
  if (!private_hex || !public_hex) return {};
  auto private_key = decode_key(*private_hex);
  auto public_key = decode_key(*public_hex);
  if (!private_key || !public_key) return {Stored::Malformed, {}};
  return {Stored::Valid, AgentKeypair{std::move(*public_key), std::move(*private_key)}};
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

  // `config` may have been loaded before another caller stored a pair: look at the file as it
  // is now, and write from that copy so no key stored meanwhile is lost.
  const config::AgentConfig current(config.path());
  auto stored = read_stored(current);
  if (stored.state == Stored::Valid) return std::move(stored.pair);
  if (stored.state == Stored::Malformed) spdlog::error("Noise identity in config is malformed; regenerating");

  auto generated = generate();
  if (!generated) {
    spdlog::error("Failed to generate Noise keypair: {}", generated.error().to_string());
    return std::nullopt;
  }
  AgentKeypair pair = std::move(generated).value();
  if (current.set_noise_keypair(to_hex(pair.private_key), to_hex(pair.public_key))) {
    spdlog::error("Failed to persist Noise identity; will retry next authenticate");
  } else {
    spdlog::info("Enrolled a new Noise identity for the terminal capability");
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
