// Session-stream framing over the in-memory duplex stream the session manager and the shell
// server talk through, plus a scripted stream for the failures a real one cannot show.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <string>

#include "platform/duplex_stream.hpp"
#include "terminal/framing.hpp"

namespace edge_terminal::framing {
namespace {

namespace asio = boost::asio;
using velmora::platform::DuplexStream;

// Runs one coroutine to completion on `io` and gives its result.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&, t = std::move(task)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(t)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  io.restart();
  return std::move(*out);
}

// Feeds raw bytes into one end (concurrently, so more than the stream's buffer fits), ends
// the writing side, and reads one frame from the other end.
Expected<TerminalFrame, TerminalError> read_from_bytes(const Bytes& raw) {
  asio::io_context io;
  auto [writer, reader] = DuplexStream::make_pair(io.get_executor());
  asio::co_spawn(
      io,
      [&, w = std::move(writer)]() mutable -> asio::awaitable<void> {
        auto r = co_await write_all(w, ByteView(raw));
        EXPECT_TRUE(r);
        w.shutdown_write();
      },
      asio::detached);
  return run(io, read_frame(reader));
}

Bytes be32(std::uint32_t v) {
  return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(StreamFraming, WireFormat) {
  auto resize = encode_frame(TerminalFrame::Resize{100, 30});
  ASSERT_TRUE(resize);
  EXPECT_EQ(*resize, (Bytes{0, 0, 0, 5, 1, 0, 100, 0, 30}));
  auto data = encode_frame(TerminalFrame::Data{Bytes{'a', 'b'}});
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, (Bytes{0, 0, 0, 3, 0, 'a', 'b'}));
  auto empty = encode_frame(TerminalFrame::Data{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Bytes{0, 0, 0, 1, 0}));
}

TEST(StreamFraming, FramesCrossTheStreamInOrder) {
  const std::vector<TerminalFrame> frames = {
      TerminalFrame::Data{Bytes{'l', 's', '\r'}},
      TerminalFrame::Data{},
      TerminalFrame::Resize{65535, 1},
      // Larger than the stream's 64 KiB buffer: written and read in many pieces.
      TerminalFrame::Data{Bytes(200'000, 0x61)},
      TerminalFrame::Resize{80, 24},
  };
  asio::io_context io;
  auto [a, b] = DuplexStream::make_pair(io.get_executor());
  asio::co_spawn(
      io,
      [&, w = std::move(a)]() mutable -> asio::awaitable<void> {
        for (const auto& f : frames) {
          auto r = co_await write_frame(w, f);
          EXPECT_TRUE(r) << r.error().to_string();
        }
        w.shutdown_write();
      },
      asio::detached);
  auto read_all = [&](DuplexStream& r) -> asio::awaitable<std::vector<TerminalFrame>> {
    std::vector<TerminalFrame> got;
    for (;;) {
      auto f = co_await read_frame(r);
      if (!f) {
        EXPECT_TRUE(f.error().is_eof()) << f.error().to_string();
        co_return got;
      }
      got.push_back(std::move(*f));
    }
  };
  EXPECT_EQ(run(io, read_all(b)), frames);
}

struct ReadCase {
  std::string name;
  Bytes raw;
  std::optional<TerminalFrame> frame;  // expected frame, or else the error below
  std::string error;
  bool eof = false;
};

TEST(StreamFraming, ReadTable) {
  std::vector<ReadCase> cases;
  // Every truncation of a complete Resize frame ends as an unexpected end of file,
  // including a stream that ends after 2 of the 4 length bytes.
  const Bytes resize = {0, 0, 0, 5, 1, 0, 80, 0, 24};
  for (std::size_t n = 0; n < resize.size(); ++n) {
    cases.push_back({"resize cut at " + std::to_string(n), Bytes(resize.begin(), resize.begin() + n), std::nullopt,
                     "i/o error: unexpected end of file", true});
  }
  cases.push_back({"complete resize", resize, TerminalFrame::Resize{80, 24}, "", false});
  cases.push_back({"length 0", be32(0), std::nullopt, "empty frame (no kind tag)"});
  cases.push_back(
      {"length 2^24 + 1", be32(16'777'217), std::nullopt, "frame length 16777217 exceeds maximum 16777216"});
  cases.push_back(
      {"length 0xffffffff", be32(0xffffffff), std::nullopt, "frame length 4294967295 exceeds maximum 16777216"});
  cases.push_back({"resize with 3 body bytes", concat(be32(4), {1, 0, 80, 0}), std::nullopt,
                   "malformed resize frame: 3 body bytes, want 4"});
  cases.push_back({"resize with 5 body bytes", concat(be32(6), {1, 0, 80, 0, 24, 9}), std::nullopt,
                   "malformed resize frame: 5 body bytes, want 4"});
  cases.push_back(
      {"resize with no body", concat(be32(1), {1}), std::nullopt, "malformed resize frame: 0 body bytes, want 4"});
  cases.push_back({"kind 2", concat(be32(1), {2}), std::nullopt, "unknown terminal frame kind 2"});
  cases.push_back({"kind 255", concat(be32(3), {255, 1, 2}), std::nullopt, "unknown terminal frame kind 255"});
  // All L bytes are read before the kind is judged: a cut-off frame is an end of file.
  cases.push_back(
      {"malformed resize cut short", concat(be32(4), {1, 0}), std::nullopt, "i/o error: unexpected end of file", true});
  cases.push_back({"data declared longer than the stream", concat(be32(1000), {0, 'x'}), std::nullopt,
                   "i/o error: unexpected end of file", true});
  cases.push_back({"empty data", concat(be32(1), {0}), TerminalFrame::Data{}, ""});
  {
    // The largest frame: L = 2^24, a Data body of 2^24 - 1 bytes.
    Bytes big = concat(be32(16'777'216), {0});
    big.resize(4 + 16'777'216, 0x42);
    cases.push_back({"largest data frame", big, TerminalFrame::Data{Bytes(16'777'215, 0x42)}, ""});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_from_bytes(c.raw);
    if (c.frame) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_TRUE(*got == *c.frame);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
      EXPECT_EQ(got.error().is_eof(), c.eof);
    }
  }
}

TEST(StreamFraming, OversizedDataIsRefusedAndNothingIsWritten) {
  asio::io_context io;
  auto [w, r] = DuplexStream::make_pair(io.get_executor());
  auto res = run(io, write_frame(w, TerminalFrame::Data{Bytes(16'777'216, 0)}));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), TerminalError::Kind::FrameTooLarge);
  EXPECT_EQ(res.error().to_string(), "frame length 16777217 exceeds maximum 16777216");
  w.shutdown_write();
  auto next = run(io, read_frame(r));
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().is_eof());
}

TEST(StreamFraming, WritingToAClosedPeerIsAnIoErrorButNotEof) {
  asio::io_context io;
  auto [w, r] = DuplexStream::make_pair(io.get_executor());
  r.close();
  auto res = run(io, write_frame(w, TerminalFrame::Data{Bytes{'x'}}));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), TerminalError::Kind::Io);
  EXPECT_EQ(res.error().io_error(), asio::error::broken_pipe);
  EXPECT_FALSE(res.error().is_eof());
  EXPECT_EQ(res.error().to_string(), "i/o error: " + res.error().io_error().message());
}

// A stream whose every operation completes with a fixed result.
class ScriptedStream {
 public:
  using executor_type = asio::any_io_executor;
  ScriptedStream(executor_type ex, boost::system::error_code ec, std::size_t n) : ex_(ex), ec_(ec), n_(n) {}
  executor_type get_executor() const { return ex_; }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers&, Token&& token) {
    return complete(std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers&, Token&& token) {
    return complete(std::forward<Token>(token));
  }

 private:
  template <typename Token>
  auto complete(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) {
          asio::post(ex_, [h = std::move(handler), ec = ec_, n = n_]() mutable { std::move(h)(ec, n); });
        },
        token);
  }
  executor_type ex_;
  boost::system::error_code ec_;
  std::size_t n_;
};

TEST(StreamFraming, StreamFailuresBecomeIoErrors) {
  asio::io_context io;
  {
    ScriptedStream accepts_nothing(io.get_executor(), {}, 0);
    auto res = run(io, write_frame(accepts_nothing, TerminalFrame::Resize{1, 1}));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().io_kind(), TerminalError::IoKind::WriteZero);
    EXPECT_FALSE(res.error().is_eof());
    EXPECT_EQ(res.error().to_string(), "i/o error: failed to write whole buffer");
  }
  {
    ScriptedStream reset(io.get_executor(), asio::error::connection_reset, 0);
    auto res = run(io, read_frame(reset));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().io_error(), asio::error::connection_reset);
    EXPECT_FALSE(res.error().is_eof());
  }
}

}  // namespace
}  // namespace edge_terminal::framing
