// Name look-ups for the agent's outgoing connections (the HTTP and WebSocket clients), through
// the system's resolver (getaddrinfo: the hosts file, DNS and whatever else nsswitch.conf
// names), each on a thread of its own so that the event loop never waits for one:
//
// - A look-up ends at its deadline: it is given up then, and its thread ends on its own when
//   the system's resolver returns, freeing what it found.
// - A slow name holds up no other name. Look-ups of one name share one thread: a look-up of a
//   name already being looked up takes that look-up's answer.
// - At most MAX_NAME_LOOKUPS names are looked up at once. A further name waits, within its own
//   deadline, for one of them to end, so bursts of quick names are all served while names
//   whose look-ups never end (a name server that never answers) cost a bounded number of
//   threads. A waiting look-up given up before its turn is never made.
//
// Address literals (IPv4, IPv6 without brackets) are taken as they are, without a look-up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace velmora::platform {

inline constexpr int MAX_NAME_LOOKUPS = 8;

// The addresses of `host`, in the system resolver's order, each with `port` (decimal). Fails
// with Error::timed_out ("timed out") when the deadline passes first, or with the resolver's
// error ("Host not found (authoritative)", ...). No deadline: waits as long as it takes.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> look_up(
    std::string host, std::string port, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace velmora::platform
