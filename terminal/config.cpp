#include "terminal/config.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <limits>

#include "terminal/text.hpp"

namespace edge_terminal {

namespace {
constexpr const char* IDLE_TTL_ENV = "TERMINAL_IDLE_TTL_SECS";
constexpr std::uint64_t DEFAULT_IDLE_TTL_SECS = 300;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::optional<std::uint64_t> parse_idle_ttl_secs(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

TerminalConfig TerminalConfig::default_config() {
  TerminalConfig c{
      .shell = {"/bin/bash", "-l"},
      .home = "/root",
      .idle_ttl = durations::DEFAULT_IDLE_TTL,
      .session_open_grace = durations::SESSION_OPEN_GRACE,
      .max_sessions = 8,
      .max_sessions_per_tunnel = 4,
      .max_tunnels = 4,
  };
  const char* raw = std::getenv(IDLE_TTL_ENV);
  if (raw == nullptr) return c;
  const std::string_view value(raw);
  if (!text::is_valid_utf8(value)) return c;
  const auto secs = parse_idle_ttl_secs(value);
  // Seconds beyond what nanoseconds can count are treated as "for ever" rather than wrapping.
  constexpr std::uint64_t max_secs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (!secs) {
    spdlog::warn("{}={} is not a positive integer; using default {}s", IDLE_TTL_ENV, text::quoted(value),
                 DEFAULT_IDLE_TTL_SECS);
    return c;
  }
  c.idle_ttl = std::chrono::seconds(static_cast<std::int64_t>(std::min(*secs, max_secs)));
  return c;
}

std::optional<std::string> CapVerifier::identity_of(const Bytes&) { return std::nullopt; }

}  // namespace edge_terminal
