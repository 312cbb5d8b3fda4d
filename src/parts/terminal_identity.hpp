// The device's static Noise key pair, kept in the configuration file as lowercase hex
// (`noise_private_key`, `noise_public_key`) and created the first time it is needed.
//
// Creation is serialised within the process: callers that find no usable pair at the same
// moment wait for one another, and the later ones pick up the pair the first one stored, so the
// key offered at login and the key of the terminal agree. A pair that could not be stored is
// kept for the rest of the run (and stored at a later call when the file takes it), so every
// caller goes on getting the same pair.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "parts/config.hpp"
#include "terminal/noise.hpp"

namespace velmora::parts::terminal_identity {

// The stored pair when both keys are non-empty valid hex (either case). A usable private key
// without a usable public key keeps it and gains the public key derived from it. Otherwise the
// pair kept from an earlier call of this run, or a new pair. A completed or new pair is stored
// with AgentConfig::set_noise_keypair and returned even when storing failed (one ERROR line per
// pair). Nothing when no pair can be generated, or when the file cannot be read and no pair is
// kept.
std::optional<edge_terminal::noise::AgentKeypair> load_or_create(const config::AgentConfig& config);

// The public key of load_or_create() as lowercase hex, or nothing.
std::optional<std::string> ensure_public_key_hex(const config::AgentConfig& config);

// Test-only hook: replaces the key-pair generator (an empty function restores the real one).
using KeypairGenerator =
    std::function<edge_terminal::Expected<edge_terminal::noise::AgentKeypair, edge_terminal::noise::NoiseError>()>;
void set_generator_for_tests(KeypairGenerator generator);

}  // namespace velmora::parts::terminal_identity
