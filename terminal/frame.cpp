/*
 * Encodes and decodes the tunnel envelope and the application frame, builds FrameError values with
 * their numbers and text, and joins fragmented application frames. The decoders check the buffer
 * length and the tag range before reading any field, and report a FrameError instead of reading
 * past the end. Tag bytes go on the wire as the enum value plus one, so a zero byte never decodes.
 * Reassembler::push keeps one buffer per (session id, type) in pending_, and keeps pending_bytes_
 * equal to the sum of the bytes held in all open series.
 */
#include "terminal/frame.hpp"

#include <fmt/format.h>

namespace edge_terminal::frame {

FrameError FrameError::buffer_too_short(std::size_t needed, std::size_t got) {
  return FrameError(Kind::BufferTooShort, needed, got);
}
FrameError FrameError::unknown_envelope_kind(std::uint8_t byte) {
  return FrameError(Kind::UnknownEnvelopeKind, byte, 0);
}
FrameError FrameError::unknown_app_frame_type(std::uint8_t byte) {
  return FrameError(Kind::UnknownAppFrameType, byte, 0);
}
FrameError FrameError::session_id_too_long(std::size_t len) {
  // The limit goes into b, so to_string prints, for instance, "session id too long: 33 > 32".
  return FrameError(Kind::SessionIdTooLong, len, MAX_SESSION_ID_LEN);
}
FrameError FrameError::reassembly_cap_exceeded(std::size_t cap) {
  return FrameError(Kind::ReassemblyCapExceeded, cap, 0);
}
FrameError FrameError::pending_cap_exceeded(std::size_t cap, std::size_t max_series) {
  return FrameError(Kind::PendingCapExceeded, cap, max_series);
}

std::string FrameError::to_string() const {
  switch (kind_) {
    case Kind::BufferTooShort:
      return fmt::format("buffer too short: need {} bytes, got {}", a_, b_);
    case Kind::UnknownEnvelopeKind:
      return fmt::format("unknown envelope kind {}", a_);
    case Kind::UnknownAppFrameType:
      return fmt::format("unknown app-frame type {}", a_);
    case Kind::SessionIdTooLong:
      return fmt::format("session id too long: {} > {}", a_, b_);
    case Kind::ReassemblyCapExceeded:
      return fmt::format("reassembled frame exceeded cap of {} bytes", a_);
    case Kind::PendingCapExceeded:
      return fmt::format("pending fragments exceeded cap of {} bytes or {} series", a_, b_);
  }
  // Reached only for a kind_ outside the enumerators, since every listed case returns.
  return "frame error";
}

Bytes encode_envelope(EnvelopeKind kind, const TunnelId& tunnel_id, std::uint32_t epoch, ByteView payload) {
  Bytes out;
  out.reserve(ENVELOPE_HEADER_LEN + payload.size());
  out.push_back(ENVELOPE_VERSION);
  // A Teardown (2) goes out as byte 3, which decode_envelope maps back by subtracting one.
  out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1));
  out.insert(out.end(), tunnel_id.begin(), tunnel_id.end());
  // Most significant byte first: epoch 0x01020304 is written as 01 02 03 04 at offsets 18 to 21.
  out.push_back(static_cast<std::uint8_t>(epoch >> 24));
  out.push_back(static_cast<std::uint8_t>(epoch >> 16));
  out.push_back(static_cast<std::uint8_t>(epoch >> 8));
  out.push_back(static_cast<std::uint8_t>(epoch));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Expected<Envelope, FrameError> decode_envelope(ByteView bytes) {
  // This one check covers every fixed index read below, up to offset 21. A 21-byte buffer fails
  // with "need 22 bytes, got 21".
  if (bytes.size() < ENVELOPE_HEADER_LEN) return FrameError::buffer_too_short(ENVELOPE_HEADER_LEN, bytes.size());
  const std::uint8_t kind = bytes[1];
  // Only wire bytes 1 to 3 map to an enumerator after subtracting one. The version byte is not
  // checked.
  if (kind < 1 || kind > 3) return FrameError::unknown_envelope_kind(kind);
  Envelope env;
  env.version = bytes[0];
  env.kind = static_cast<EnvelopeKind>(kind - 1);
  std::copy(bytes.begin() + 2, bytes.begin() + 2 + TUNNEL_ID_LEN, env.tunnel_id.begin());
  env.epoch = (std::uint32_t{bytes[18]} << 24) | (std::uint32_t{bytes[19]} << 16) | (std::uint32_t{bytes[20]} << 8) |
              std::uint32_t{bytes[21]};
  // Borrows the caller's buffer and may be empty.
  env.payload = bytes.subspan(ENVELOPE_HEADER_LEN);
  return env;
}

Expected<Bytes, FrameError> AppFrame::encode() const {
  // The length byte could hold up to 255, but the stricter limit of 32 is applied so decode
  // accepts whatever encode produces.
  if (session_id.size() > MAX_SESSION_ID_LEN) return FrameError::session_id_too_long(session_id.size());
  Bytes out;
  out.reserve(APP_FRAME_HEADER_LEN + session_id.size() + payload.size());
  out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) + 1));
  // No flag bit other than FLAG_MORE is ever set.
  out.push_back(more ? FLAG_MORE : 0);
  out.push_back(static_cast<std::uint8_t>(session_id.size()));
  out.insert(out.end(), session_id.begin(), session_id.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Expected<AppFrame, FrameError> AppFrame::decode(ByteView bytes) {
  if (bytes.size() < APP_FRAME_HEADER_LEN) return FrameError::buffer_too_short(APP_FRAME_HEADER_LEN, bytes.size());
  const std::uint8_t type = bytes[0];
  // Wire bytes 1 to 6 map to the six AppFrameType values.
  if (type < 1 || type > 6) return FrameError::unknown_app_frame_type(type);
  const std::size_t id_len = bytes[2];
  // Checked before the length, so a declared id of 40 bytes reports SessionIdTooLong even when the
  // buffer is also short.
  if (id_len > MAX_SESSION_ID_LEN) return FrameError::session_id_too_long(id_len);
  if (bytes.size() < APP_FRAME_HEADER_LEN + id_len) {
    return FrameError::buffer_too_short(APP_FRAME_HEADER_LEN + id_len, bytes.size());
  }
  AppFrame f;
  f.type = static_cast<AppFrameType>(type - 1);
  // Any other flag bits are ignored.
  f.more = (bytes[1] & FLAG_MORE) != 0;
  const auto id_begin = bytes.begin() + APP_FRAME_HEADER_LEN;
  f.session_id.assign(id_begin, id_begin + static_cast<std::ptrdiff_t>(id_len));
  // The payload is everything after the id and may be empty. Both fields are copied, so the frame
  // does not depend on `bytes`.
  f.payload.assign(id_begin + static_cast<std::ptrdiff_t>(id_len), bytes.end());
  return f;
}

Expected<std::optional<AppFrame>, FrameError> Reassembler::push(AppFrame frame) {
  auto key = std::make_pair(frame.session_id, frame.type);
  auto it = pending_.find(key);
  // An unfragmented frame with no open series passes straight through and counts against no limit.
  if (!frame.more && it == pending_.end()) return std::optional<AppFrame>(std::move(frame));
  if (it == pending_.end()) {
    // The series limit is checked before a series is created. Going past it drops every series,
    // including unrelated ones.
    if (pending_.size() >= max_series_) {
      reset();
      return FrameError::pending_cap_exceeded(pending_cap_, max_series_);
    }
    it = pending_.emplace(std::move(key), Bytes{}).first;
  }
  Bytes& series = it->second;
  // Compare without adding, so a huge fragment cannot wrap the sum.
  if (frame.payload.size() > cap_ || series.size() > cap_ - frame.payload.size()) {
    // Drops only this series, subtracting what it held so that pending_bytes_ stays correct. For
    // example, with cap 10, a series holding 8 and a fragment of 3, 8 > 10 - 3, so the series is
    // dropped.
    pending_bytes_ -= series.size();
    pending_.erase(it);
    return FrameError::reassembly_cap_exceeded(cap_);
  }
  if (!frame.more) {
    // The last fragment completes the series: nothing more is held.
    series.insert(series.end(), frame.payload.begin(), frame.payload.end());
    // Subtracts what the series held before this fragment: 8 held plus a last fragment of 2 gives
    // 10 joined bytes, and pending_bytes_ falls by 8. The last fragment is never checked against
    // the pending cap.
    pending_bytes_ -= series.size() - frame.payload.size();
    // The completed frame keeps the type and session id of the last fragment, with `more` false,
    // and carries the joined payload.
    frame.payload = std::move(series);
    pending_.erase(it);
    return std::optional<AppFrame>(std::move(frame));
  }
  // The same overflow-safe comparison as for cap, but against the total held over all series, and
  // only for fragments that are not the last.
  if (frame.payload.size() > pending_cap_ || pending_bytes_ > pending_cap_ - frame.payload.size()) {
    reset();
    return FrameError::pending_cap_exceeded(pending_cap_, max_series_);
  }
  series.insert(series.end(), frame.payload.begin(), frame.payload.end());
  pending_bytes_ += frame.payload.size();
  // An empty optional tells the caller the fragment was stored and more are awaited.
  return std::optional<AppFrame>();
}

}  // namespace edge_terminal::frame
