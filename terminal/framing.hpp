// Framing of the in-memory byte stream between the session manager and the
// pseudo-terminal server: length L (4 bytes, = 1 + body length, at most 2^24), a kind byte
// (0 Data, 1 Resize) and the body. Resize carries columns then rows, 2 bytes each.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "terminal/expected.hpp"
#include "terminal/frame.hpp"

namespace edge_terminal::framing {

inline constexpr std::uint32_t MAX_FRAME_LEN = 16'777'216;  // 2^24, the largest L
inline constexpr std::size_t LENGTH_PREFIX_LEN = 4;
inline constexpr std::uint8_t KIND_DATA = 0;
inline constexpr std::uint8_t KIND_RESIZE = 1;
inline constexpr std::uint32_t RESIZE_FRAME_LEN = 5;  // kind + columns + rows

class TerminalFrame {
 public:
  struct Data {
    Bytes bytes;
    bool operator==(const Data&) const = default;
  };
  struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const Resize&) const = default;
  };

  TerminalFrame(Data d) : v_(std::move(d)) {}    // NOLINT(google-explicit-constructor)
  TerminalFrame(Resize r) : v_(std::move(r)) {}  // NOLINT(google-explicit-constructor)

  bool is_data() const { return std::holds_alternative<Data>(v_); }
  bool is_resize() const { return std::holds_alternative<Resize>(v_); }
  const Data* data() const { return std::get_if<Data>(&v_); }
  Data* data() { return std::get_if<Data>(&v_); }
  const Resize* resize() const { return std::get_if<Resize>(&v_); }

  bool operator==(const TerminalFrame&) const = default;

 private:
  std::variant<Data, Resize> v_;
};

class TerminalError {
 public:
  enum class Kind {
    Io,               // the stream failed or ended early
    FrameTooLarge,    // the length L
    EmptyFrame,       // L = 0
    UnknownKind,      // the kind byte
    MalformedResize,  // body length of a Resize frame other than 4
  };
  // What kind of i/o failure an Io error is.
  enum class IoKind {
    UnexpectedEof,  // the stream ended in the middle of a frame (or before one)
    WriteZero,      // a write accepted no bytes
    Other,          // any other stream error, kept in io_error()
  };

  static TerminalError io(boost::system::error_code ec);
  static TerminalError unexpected_eof();
  static TerminalError write_zero();
  static TerminalError frame_too_large(std::uint64_t len);
  static TerminalError empty_frame();
  static TerminalError unknown_kind(std::uint8_t byte);
  static TerminalError malformed_resize(std::size_t body_len);

  Kind kind() const { return kind_; }
  IoKind io_kind() const { return io_kind_; }
  // The stream's own error code for IoKind::Other (empty otherwise).
  const boost::system::error_code& io_error() const { return ec_; }
  // The number the error carries (length, byte or body length); 0 when unused.
  std::uint64_t value() const { return value_; }

  // True exactly for an i/o error whose kind is an unexpected end of file.
  bool is_eof() const { return kind_ == Kind::Io && io_kind_ == IoKind::UnexpectedEof; }

  // "i/o error: ...", "frame length 16777217 exceeds maximum 16777216", ...
  std::string to_string() const;

 private:
  TerminalError(Kind kind, std::uint64_t value) : kind_(kind), value_(value) {}
  Kind kind_;
  IoKind io_kind_ = IoKind::Other;
  boost::system::error_code ec_;
  std::uint64_t value_ = 0;
};

// Checks a length prefix: L above MAX_FRAME_LEN or L = 0 is an error.
Expected<std::uint32_t, TerminalError> check_length(std::uint32_t len);

// Decodes the L bytes after the length prefix (kind byte and body).
Expected<TerminalFrame, TerminalError> decode_body(ByteView kind_and_body);
// The same with the kind byte and the body already apart.
Expected<TerminalFrame, TerminalError> decode_parts(std::uint8_t kind, Bytes body);

// The whole frame, length prefix included. A Data body of MAX_FRAME_LEN bytes or more fails
// with FrameTooLarge (body length + 1).
Expected<Bytes, TerminalError> encode_frame(const TerminalFrame& frame);

// Writes `bytes` completely to an Asio AsyncWriteStream. A write that accepts zero bytes fails
// with WriteZero; any other error becomes an i/o error.
template <typename AsyncWriteStream>
boost::asio::awaitable<Expected<Unit, TerminalError>> write_all(AsyncWriteStream& writer, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto [ec, n] = co_await writer.async_write_some(boost::asio::buffer(bytes.data() + done, bytes.size() - done),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return TerminalError::io(ec);
    if (n == 0) co_return TerminalError::write_zero();
    done += n;
  }
  co_return Unit{};
}

// Reads exactly out.size() bytes from an Asio AsyncReadStream; the stream ending first gives
// an unexpected end of file.
template <typename AsyncReadStream>
boost::asio::awaitable<Expected<Unit, TerminalError>> read_exact(AsyncReadStream& reader, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto [ec, n] = co_await reader.async_read_some(boost::asio::buffer(out.data() + done, out.size() - done),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    done += n;
    if (ec == boost::asio::error::eof) {
      if (done < out.size()) co_return TerminalError::unexpected_eof();
      break;
    }
    if (ec) co_return TerminalError::io(ec);
    if (n == 0 && done < out.size()) co_return TerminalError::unexpected_eof();
  }
  co_return Unit{};
}

// Writes one whole frame (nothing at all when it is too large). Asio streams have no
// separate flush: once this returns, every byte has been handed to the stream.
template <typename AsyncWriteStream>
boost::asio::awaitable<Expected<Unit, TerminalError>> write_frame(AsyncWriteStream& writer,
                                                                  const TerminalFrame& frame) {
  auto bytes = encode_frame(frame);
  if (!bytes) co_return std::move(bytes).error();
  co_return co_await write_all(writer, ByteView(*bytes));
}

// Reads one frame. After a length or kind error the stream is at an undefined place and
// should not be read further.
template <typename AsyncReadStream>
boost::asio::awaitable<Expected<TerminalFrame, TerminalError>> read_frame(AsyncReadStream& reader) {
  std::array<std::uint8_t, LENGTH_PREFIX_LEN> prefix{};
  if (auto r = co_await read_exact(reader, std::span<std::uint8_t>(prefix)); !r) co_return std::move(r).error();
  const std::uint32_t raw = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                            (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  auto len = check_length(raw);
  if (!len) co_return std::move(len).error();
  // The kind byte apart, so a Data body lands in its own buffer without another copy. All L
  // bytes are read before the kind is judged.
  std::uint8_t kind = 0;
  if (auto r = co_await read_exact(reader, std::span<std::uint8_t>(&kind, 1)); !r) co_return std::move(r).error();
  Bytes body(*len - 1);
  if (auto r = co_await read_exact(reader, std::span<std::uint8_t>(body)); !r) co_return std::move(r).error();
  co_return decode_parts(kind, std::move(body));
}

}  // namespace edge_terminal::framing
