/*
 * Builds TerminalError values and their text, checks length prefixes, and converts TerminalFrame
 * values to and from the length-prefixed stream form. decode_body and read_frame both end in
 * decode_parts, which checks the kind byte and the body. encode_frame writes L as the body length
 * plus one, big-endian, followed by the kind byte and the body.
 */
#include "terminal/framing.hpp"

#include <fmt/format.h>

namespace edge_terminal::framing {

TerminalError TerminalError::io(boost::system::error_code ec) {
  // Io errors carry no number; io_kind_ chooses the message, and only Other keeps an error code.
  TerminalError e(Kind::Io, 0);
  e.io_kind_ = IoKind::Other;
  e.ec_ = ec;
  return e;
}

TerminalError TerminalError::unexpected_eof() {
  TerminalError e(Kind::Io, 0);
  e.io_kind_ = IoKind::UnexpectedEof;
  return e;
}

TerminalError TerminalError::write_zero() {
  TerminalError e(Kind::Io, 0);
  e.io_kind_ = IoKind::WriteZero;
  return e;
}

// The length is 64-bit so that encode_frame can report a body length plus one that no longer fits
// in 32 bits.
TerminalError TerminalError::frame_too_large(std::uint64_t len) { return TerminalError(Kind::FrameTooLarge, len); }
TerminalError TerminalError::empty_frame() { return TerminalError(Kind::EmptyFrame, 0); }
TerminalError TerminalError::unknown_kind(std::uint8_t byte) { return TerminalError(Kind::UnknownKind, byte); }
TerminalError TerminalError::malformed_resize(std::size_t body_len) {
  return TerminalError(Kind::MalformedResize, body_len);
}

std::string TerminalError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      switch (io_kind_) {
        case IoKind::UnexpectedEof:
          return "i/o error: unexpected end of file";
        case IoKind::WriteZero:
          return "i/o error: failed to write whole buffer";
        case IoKind::Other:
          return fmt::format("i/o error: {}", ec_.message());
      }
      // Reached only for an io_kind_ outside its enumerators, which falls through to the generic
      // text.
      break;
    case Kind::FrameTooLarge:
      return fmt::format("frame length {} exceeds maximum {}", value_, MAX_FRAME_LEN);
    case Kind::EmptyFrame:
      return "empty frame (no kind tag)";
    case Kind::UnknownKind:
      return fmt::format("unknown terminal frame kind {}", value_);
    case Kind::MalformedResize:
      return fmt::format("malformed resize frame: {} body bytes, want 4", value_);
  }
  return "terminal frame error";
}

Expected<std::uint32_t, TerminalError> check_length(std::uint32_t len) {
  // Too large is checked before zero, and MAX_FRAME_LEN itself is accepted.
  if (len > MAX_FRAME_LEN) return TerminalError::frame_too_large(len);
  if (len == 0) return TerminalError::empty_frame();
  return len;
}

Expected<TerminalFrame, TerminalError> decode_parts(std::uint8_t kind, Bytes body) {
  switch (kind) {
    case KIND_DATA:
      // A Data body may be empty when L is 1.
      return Expected<TerminalFrame, TerminalError>(std::in_place, TerminalFrame::Data{std::move(body)});
    case KIND_RESIZE:
      // A Resize body must be exactly 4 bytes, so L is 5.
      if (body.size() != 4) return TerminalError::malformed_resize(body.size());
      // Columns come first, then rows, each big-endian: bytes 00 50 00 18 give 80 columns and 24
      // rows.
      return Expected<TerminalFrame, TerminalError>(
          std::in_place, TerminalFrame::Resize{static_cast<std::uint16_t>((body[0] << 8) | body[1]),
                                               static_cast<std::uint16_t>((body[2] << 8) | body[3])});
    default:
      return TerminalError::unknown_kind(kind);
  }
}

Expected<TerminalFrame, TerminalError> decode_body(ByteView kind_and_body) {
  if (kind_and_body.empty()) return TerminalError::empty_frame();
  // The first byte is the kind; the rest is copied into a buffer of its own.
  return decode_parts(kind_and_body[0], Bytes(kind_and_body.begin() + 1, kind_and_body.end()));
}

Expected<Bytes, TerminalError> encode_frame(const TerminalFrame& frame) {
  Bytes out;
  auto put_u32 = [&out](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  if (const auto* d = frame.data()) {
    // L is the body length plus one and must not exceed MAX_FRAME_LEN, so the body may hold at
    // most 16777215 bytes. A body of 16777216 bytes reports 16777217.
    if (d->bytes.size() >= MAX_FRAME_LEN) return TerminalError::frame_too_large(std::uint64_t{d->bytes.size()} + 1);
    out.reserve(LENGTH_PREFIX_LEN + 1 + d->bytes.size());
    put_u32(static_cast<std::uint32_t>(d->bytes.size() + 1));
    out.push_back(KIND_DATA);
    out.insert(out.end(), d->bytes.begin(), d->bytes.end());
    return out;
  }
  // The variant has only two alternatives, so a frame that is not Data is a Resize here.
  const auto* r = frame.resize();
  out.reserve(LENGTH_PREFIX_LEN + RESIZE_FRAME_LEN);
  // L is fixed at 5: one kind byte plus two 2-byte fields.
  put_u32(RESIZE_FRAME_LEN);
  out.push_back(KIND_RESIZE);
  out.push_back(static_cast<std::uint8_t>(r->cols >> 8));
  out.push_back(static_cast<std::uint8_t>(r->cols));
  out.push_back(static_cast<std::uint8_t>(r->rows >> 8));
  out.push_back(static_cast<std::uint8_t>(r->rows));
  return out;
}

}  // namespace edge_terminal::framing
