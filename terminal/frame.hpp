// Wire formats of a terminal tunnel: the tunnel envelope (the outermost message on the
// broker), the application frame carried inside one Noise transport message, and the
// reassembly of fragmented application frames. All integers are big-endian.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "terminal/expected.hpp"

namespace edge_terminal {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Orders byte strings as std::less<Bytes> does; for maps keyed by session ids. Spelled out
// because g++ 12 at -O3 reports a false -Wstringop-overread inside std::vector's three-way
// comparison when std::less<Bytes> orders a map.
struct BytesLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

}  // namespace edge_terminal

namespace edge_terminal::frame {

// Tunnel envelope: version (1), kind + 1 (1), tunnel id (16), epoch (4), payload.
inline constexpr std::size_t ENVELOPE_HEADER_LEN = 22;
inline constexpr std::uint8_t ENVELOPE_VERSION = 2;
inline constexpr std::size_t TUNNEL_ID_LEN = 16;

// Application frame: type + 1 (1), flags (1), session id length (1), session id, payload.
inline constexpr std::size_t APP_FRAME_HEADER_LEN = 3;
inline constexpr std::size_t MAX_SESSION_ID_LEN = 32;
inline constexpr std::uint8_t FLAG_MORE = 0x01;

// Largest joined payload the session manager lets a Reassembler collect.
inline constexpr std::size_t DEFAULT_REASSEMBLY_CAP = 1'048'576;
// Largest number of bytes a Reassembler holds over all its open series at once, unless its
// owner sets another.
inline constexpr std::size_t DEFAULT_PENDING_CAP = 4 * DEFAULT_REASSEMBLY_CAP;
// Largest number of fragment series a Reassembler keeps open at once, unless its owner sets
// another. A client has a few sessions and six frame types, so far fewer in practice.
inline constexpr std::size_t DEFAULT_MAX_SERIES = 64;

using TunnelId = std::array<std::uint8_t, TUNNEL_ID_LEN>;

enum class EnvelopeKind : std::uint8_t {
  Handshake = 0,  // a Noise handshake message
  Transport = 1,  // a Noise transport message carrying one AppFrame
  Teardown = 2,   // the client closes the tunnel
};

enum class AppFrameType : std::uint8_t {
  Data = 0,
  Open = 1,
  Resize = 2,
  Close = 3,
  Ping = 4,
  OpenAck = 5,
};

class FrameError {
 public:
  enum class Kind {
    BufferTooShort,         // needed, got
    UnknownEnvelopeKind,    // the kind byte
    UnknownAppFrameType,    // the type byte
    SessionIdTooLong,       // the length
    ReassemblyCapExceeded,  // the cap
    PendingCapExceeded,     // the caps over all series: bytes, number of series
  };

  static FrameError buffer_too_short(std::size_t needed, std::size_t got);
  static FrameError unknown_envelope_kind(std::uint8_t byte);
  static FrameError unknown_app_frame_type(std::uint8_t byte);
  static FrameError session_id_too_long(std::size_t len);
  static FrameError reassembly_cap_exceeded(std::size_t cap);
  static FrameError pending_cap_exceeded(std::size_t cap, std::size_t max_series);

  Kind kind() const { return kind_; }
  // The numbers the error carries, in the order listed above (b is 0 when unused).
  std::size_t a() const { return a_; }
  std::size_t b() const { return b_; }

  // "buffer too short: need 22 bytes, got 21" and so on.
  std::string to_string() const;

  bool operator==(const FrameError&) const = default;

 private:
  FrameError(Kind kind, std::size_t a, std::size_t b) : kind_(kind), a_(a), b_(b) {}
  Kind kind_;
  std::size_t a_;
  std::size_t b_;
};

// A decoded envelope. The payload is a view into the bytes given to decode_envelope, which
// must outlive it.
struct Envelope {
  std::uint8_t version = ENVELOPE_VERSION;
  EnvelopeKind kind = EnvelopeKind::Handshake;
  TunnelId tunnel_id{};
  std::uint32_t epoch = 0;
  ByteView payload;
};

// Version 2, kind + 1, tunnel id, epoch, payload: 22 + payload.size() bytes.
Bytes encode_envelope(EnvelopeKind kind, const TunnelId& tunnel_id, std::uint32_t epoch, ByteView payload);

// Any version byte is accepted; the kind byte must be 1..3.
Expected<Envelope, FrameError> decode_envelope(ByteView bytes);

struct AppFrame {
  AppFrameType type = AppFrameType::Data;
  bool more = false;  // more fragments of this (session id, type) series follow
  Bytes session_id;   // at most MAX_SESSION_ID_LEN bytes
  Bytes payload;

  // Fails only when the session id is longer than MAX_SESSION_ID_LEN.
  Expected<Bytes, FrameError> encode() const;
  static Expected<AppFrame, FrameError> decode(ByteView bytes);

  bool operator==(const AppFrame&) const = default;
};

// Joins fragment series. Each (session id, type) pair has its own series, so a session may
// have series of different types open at once. Limits bound the memory: `cap` for one series,
// and for everything held over all series `pending_cap` bytes and `max_series` open series (a
// peer could otherwise open a series under every possible session id, even with fragments
// that carry no bytes).
class Reassembler {
 public:
  explicit Reassembler(std::size_t cap, std::size_t pending_cap = DEFAULT_PENDING_CAP,
                       std::size_t max_series = DEFAULT_MAX_SERIES)
      : cap_(cap), pending_cap_(pending_cap), max_series_(max_series) {}

  // Nothing while more fragments are expected, the complete frame otherwise. A series that
  // would grow past the cap is dropped and reported; other series are kept. A fragment that
  // would take the bytes held over all series past the pending cap, or open a series beyond
  // max_series, drops every series.
  Expected<std::optional<AppFrame>, FrameError> push(AppFrame frame);

  // Drops every pending series.
  void reset() {
    pending_.clear();
    pending_bytes_ = 0;
  }

  std::size_t cap() const { return cap_; }
  std::size_t pending_cap() const { return pending_cap_; }
  // Bytes held over all open series.
  std::size_t pending_bytes() const { return pending_bytes_; }
  // Open series.
  std::size_t series() const { return pending_.size(); }

 private:
  std::size_t cap_;
  std::size_t pending_cap_;
  std::size_t max_series_;
  std::size_t pending_bytes_ = 0;
  struct SeriesLess {
    bool operator()(const std::pair<Bytes, AppFrameType>& a, const std::pair<Bytes, AppFrameType>& b) const {
      if (BytesLess{}(a.first, b.first)) return true;
      if (BytesLess{}(b.first, a.first)) return false;
      return a.second < b.second;
    }
  };
  std::map<std::pair<Bytes, AppFrameType>, Bytes, SeriesLess> pending_;
};

}  // namespace edge_terminal::frame
