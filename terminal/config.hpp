// Settings of the terminal core and the interface through which it admits sessions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace edge_terminal {

using Bytes = std::vector<std::uint8_t>;

// The terminal library's fixed durations. The library does not depend on the agent's own
// table; like every fixed duration they are used through platform::timing::scaled.
namespace durations {
using namespace std::chrono_literals;
// Interval of the idle reaper; its first tick comes at once.
inline constexpr auto REAPER_INTERVAL = 15s;
// Default idle time after which a session or an empty tunnel is reaped.
inline constexpr auto DEFAULT_IDLE_TTL = 300s;
// Grace between the hang-up of a dropped session's shell and its forced kill.
inline constexpr auto SHELL_HANGUP_GRACE = 2s;
// Default time after its handshake within which a tunnel must open a session.
inline constexpr auto SESSION_OPEN_GRACE = 30s;
}  // namespace durations

struct TerminalConfig {
  std::vector<std::string> shell;  // command line of the shell
  std::string home;                // working directory of the shell
  std::chrono::nanoseconds idle_ttl;
  // A tunnel that has opened no session this long after its handshake is reaped.
  std::chrono::nanoseconds session_open_grace;
  std::size_t max_sessions;             // sessions over all tunnels
  std::size_t max_sessions_per_tunnel;  // sessions in one tunnel
  std::size_t max_tunnels;              // tunnels at once

  // Built-in values; the idle time comes from TERMINAL_IDLE_TTL_SECS (read at every call),
  // 300 s when unset or invalid (an invalid value is logged).
  static TerminalConfig default_config();
};

// Parses a TERMINAL_IDLE_TTL_SECS value: surrounding white space is trimmed, an optional
// leading '+' is allowed; only positive values that fit in 64 bits are accepted.
std::optional<std::uint64_t> parse_idle_ttl_secs(std::string_view text);

// Decides whether a session may be opened with a token. Shared between tasks; implementations
// must be safe to call from any thread.
class CapVerifier {
 public:
  virtual ~CapVerifier() = default;
  // Whether `token` admits the session `session_id`.
  virtual bool verify(const Bytes& session_id, const Bytes& token) = 0;
  // The identity a token speaks for; none by default.
  virtual std::optional<std::string> identity_of(const Bytes& token);
};

}  // namespace edge_terminal
