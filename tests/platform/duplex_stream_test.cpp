/*
 * Tests DuplexStream, a pair of connected in-process byte streams with a bounded buffer in each
 * direction, through the usual asio stream operations. It checks bulk transfer both ways, partial
 * writes that wait when the buffer is full, end of stream and broken pipe once an end is dropped,
 * split halves used by two coroutines at once, and a pending read that is cancelled. Each body
 * runs as a coroutine on a thread pool, bounded to 20 s by run_on_pool, and helpers report back
 * through atomics.
 */
#include "platform/duplex_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>

#include "platform/select.hpp"

namespace velmora::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;

// Runs the coroutine built from the pool's executor and waits at most 20 s. get() rethrows
// whatever escaped the body, and join() waits for the detached coroutines it spawned.
template <typename Body>
void run_on_pool(int threads, Body body) {
  asio::thread_pool pool(threads);
  auto done = asio::co_spawn(pool, body(pool.get_executor()), asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "did not finish";
  done.get();
  pool.join();
}

// Gives n reproducible bytes, byte i being i*7 + i/251 cut to a char (i=1 gives 7, i=251 gives
// 1758, stored as 222). The i/251 term keeps the data from repeating every 256 bytes, so a
// misplaced or repeated chunk shows as a mismatch.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// Reads until EOF; gives the bytes and the error that ended the reading.
template <typename Stream>
asio::awaitable<std::pair<std::string, error_code>> read_all(Stream& s) {
  // The bytes of a read are appended before its error is checked, so bytes that come together with
  // the final error are kept; only an error, normally eof, ends the loop.
  std::string out;
  char buf[5000];
  for (;;) {
    error_code ec;
    const std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf, n);
    if (ec) co_return std::pair{out, ec};
  }
}

// Both writers run in their own coroutines while this one reads b to its end and only then reads
// a.
TEST(DuplexStream, CarriesBytesBothWaysThroughTheBoundedBuffers) {
  run_on_pool(4, [](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = DuplexStream::make_pair(ex);
    const std::string to_b = pattern(300 * 1024), to_a = pattern(100 * 1024 + 3);
    std::atomic<int> writers{0};
    // Far more than one buffer each way, written while the other side reads.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_write(a, asio::buffer(to_b), asio::use_awaitable);
          a.shutdown_write();
          ++writers;
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_write(b, asio::buffer(to_a), asio::use_awaitable);
          b.shutdown_write();
          ++writers;
        },
        asio::detached);
    // While b is drained, the writer into a may wait on a full buffer; that only holds up its own
    // coroutine, which resumes once a is read.
    auto at_b = co_await read_all(b);
    auto at_a = co_await read_all(a);
    EXPECT_EQ(at_b.first, to_b);
    EXPECT_EQ(at_b.second, asio::error::eof);
    EXPECT_EQ(at_a.first, to_a);
    EXPECT_EQ(at_a.second, asio::error::eof);
    while (writers.load() < 2) co_await asio::post(ex, asio::use_awaitable);
  });
}

// One thread and a 16-byte buffer keep the order of the steps below fixed.
TEST(DuplexStream, WriteTakesWhatFitsAndWaitsWhenFull) {
  run_on_pool(1, [](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = DuplexStream::make_pair(ex, 16);
    const std::string data = pattern(40);
    // write_some takes only the 16 bytes that fit in the buffer, not all 40.
    EXPECT_EQ(co_await a.async_write_some(asio::buffer(data), asio::use_awaitable), 16u);
    std::atomic<std::size_t> second{0};
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          // The remaining 24 bytes find no room, so this write waits.
          second = co_await a.async_write_some(asio::buffer(data.data() + 16, 24), asio::use_awaitable);
        },
        asio::detached);
    for (int i = 0; i < 10; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(second.load(), 0u);  // buffer full: the write waits
    char buf[10];
    // Reading 10 bytes frees 10 bytes of room, which the waiting write then fills.
    EXPECT_EQ(co_await b.async_read_some(asio::buffer(buf), asio::use_awaitable), 10u);
    while (second.load() == 0) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(second.load(), 10u);  // exactly the room made by the read
    std::string rest(16, '\0');
    // The buffer now holds the last 6 bytes of the first write and the 10 of the second, 16 in
    // all, so buf plus rest equals the first 26 bytes of data.
    co_await asio::async_read(b, asio::buffer(rest), asio::use_awaitable);
    EXPECT_EQ(std::string(buf, 10) + rest, data.substr(0, 26));
  });
}

TEST(DuplexStream, DroppingAnEndGivesEofAndBrokenPipe) {
  run_on_pool(2, [](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The optional lets end a be destroyed at a chosen point with reset().
    std::optional<DuplexStream> a;
    auto [a0, b] = DuplexStream::make_pair(ex);
    a.emplace(std::move(a0));
    co_await asio::async_write(*a, asio::buffer(std::string("last words")), asio::use_awaitable);
    // A reader already waiting on the other side is woken by the drop too.
    std::atomic<bool> peer_done{false};
    // A second pair checks a reader that is already waiting when the other end is dropped.
    auto [a2, b2] = DuplexStream::make_pair(ex);
    asio::co_spawn(
        ex,
        [&, &b2 = b2]() -> asio::awaitable<void> {
          auto r = co_await read_all(b2);
          EXPECT_EQ(r.second, asio::error::eof);
          peer_done = true;
        },
        asio::detached);
    // Gives the reader time to reach its wait before a2 is moved into a block-scoped variable and
    // destroyed at the closing brace.
    for (int i = 0; i < 10; ++i) co_await asio::post(ex, asio::use_awaitable);
    { auto gone = std::move(a2); }
    while (!peer_done.load()) co_await asio::post(ex, asio::use_awaitable);

    // Dropping a after its write: b can still read "last words" before eof.
    a.reset();
    auto r = co_await read_all(b);
    EXPECT_EQ(r.first, "last words");  // what was written before the drop is still read
    EXPECT_EQ(r.second, asio::error::eof);
    error_code ec;
    // Writing towards an end that no longer exists fails with broken_pipe, not eof.
    co_await b.async_write_some(asio::buffer("x", 1), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::broken_pipe);
  });
}

// With a 1024-byte buffer each way, 50 KiB can only get through if reading and writing go on at
// the same time on each side, which the split halves make possible.
TEST(DuplexStream, SplitHalvesWorkFromTwoCoroutinesAtOnce) {
  run_on_pool(4, [](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [client, server] = DuplexStream::make_pair(ex, 1024);
    // An echo server on the split halves: its reader and writer run at the same time.
    auto [server_in, server_out] = DuplexStream::split(std::move(server));
    auto queue = std::make_shared<std::string>();
    asio::co_spawn(
        ex,
        [in = std::move(server_in), out = std::move(server_out)]() mutable -> asio::awaitable<void> {
          // 300 bytes is less than the buffer, so the echo loop runs many rounds.
          char buf[300];
          for (;;) {
            error_code ec;
            auto n = co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            // The loop ends on the client's shutdown_write, seen as an error; shutting the
            // server's own write side then lets the client's read_all reach eof.
            if (ec) break;
            co_await asio::async_write(out, asio::buffer(buf, n), asio::use_awaitable);
          }
          out.shutdown_write();
        },
        asio::detached);
    // The client writes from a coroutine of its own while this one reads the echo; reading only
    // after writing would leave both sides waiting on full buffers.
    auto [client_in, client_out] = DuplexStream::split(std::move(client));
    const std::string data = pattern(50 * 1024);
    asio::co_spawn(
        ex,
        [&data, out = std::move(client_out)]() mutable -> asio::awaitable<void> {
          co_await asio::async_write(out, asio::buffer(data), asio::use_awaitable);
          out.shutdown_write();
        },
        asio::detached);
    auto echoed = co_await read_all(client_in);
    EXPECT_EQ(echoed.first, data);
    EXPECT_EQ(echoed.second, asio::error::eof);
  });
}

TEST(DuplexStream, CancelledReadLeavesTheStreamUsable) {
  run_on_pool(2, [](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = DuplexStream::make_pair(ex);
    char buf[16];
    auto timeout = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    };
    // select races the read against a 5 ms timer; nothing has been written to a, so the read
    // cannot finish first.
    auto r = co_await select(b.async_read_some(asio::buffer(buf), asio::use_awaitable), timeout());
    EXPECT_EQ(r.index(), 1u);  // nothing to read: the timer wins, the read is cancelled
    co_await asio::async_write(a, asio::buffer(std::string("after")), asio::use_awaitable);
    // The bytes written after the cancelled read go to this new read and are not lost to the
    // cancelled one.
    const std::size_t n = co_await b.async_read_some(asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string(buf, n), "after");
  });
}

}  // namespace
}  // namespace velmora::platform
