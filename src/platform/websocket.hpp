// WebSocket client (ws:// and wss://) for the broker links and the program channels.
//
// Each connection lives on its own strand. One pump coroutine per connection reads the
// socket continuously and turns everything that arrives into an Item (text, binary, ping,
// pong, close, error, end) in a small bounded queue. read() waits on that queue, with an
// optional time-out; a time-out never cancels the socket read, so the stream stays usable
// after any number of time-outs. Writes are serialized on the strand, so a reading and a
// writing coroutine can use the two halves of one connection at the same time.
//
// Pings: every Ping the peer sends is answered by the client itself, at once, with a Pong
// carrying the same payload (the underlying WebSocket library always does this and it
// cannot be switched off). The Ping item is delivered to the reader after it has been
// answered, so a link whose rule is "answer a ping with a pong of the same payload" has
// nothing more to do; a send_pong() on top of it goes out as an extra, unsolicited Pong,
// which the protocol allows. Pings are only answered while the pump reads, that is while
// the queue is not full.
//
// Dropping a connection (the whole Connection, or both of its halves) closes the TCP
// socket without a closing handshake and ends the pump.
//
// Library types (Beast, Asio SSL) stay out of this header on purpose: including it is cheap.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/change_notice.hpp"
#include "platform/result.hpp"

namespace velmora::platform::ws {

// Library defaults for the limits (the same values other WebSocket clients use by default).
inline constexpr std::size_t DEFAULT_MAX_MESSAGE_SIZE = 64u << 20;  // 64 MiB
inline constexpr std::size_t DEFAULT_MAX_FRAME_SIZE = 16u << 20;    // 16 MiB
inline constexpr std::size_t DEFAULT_QUEUE_CAPACITY = 16;

struct ConnectOptions {
  // Extra HTTP headers of the opening handshake, sent in this order after the standard ones
  // (a name given twice is sent next to its first occurrence).
  std::vector<std::pair<std::string, std::string>> headers;
  // Bound on the whole attempt: name resolution, TCP connect, TLS handshake and WebSocket
  // handshake. None means no bound of the client's own.
  std::optional<std::chrono::nanoseconds> connect_timeout;
  // Bound on every send (and on close()'s handshake). A send that runs out fails the whole
  // connection (its socket is closed, the reader sees an error and then the end), because a
  // half-written frame leaves the stream unusable. None means no bound.
  std::optional<std::chrono::nanoseconds> write_timeout;
  // Largest inbound message (all frames together). A larger one fails the connection.
  std::size_t max_message_size = DEFAULT_MAX_MESSAGE_SIZE;
  // Largest inbound frame. Checked when the frame's header has been read, before its payload
  // is taken in: the pump reads in bounded chunks and compares the bytes of the frame read so
  // far plus the bytes the header says are still to come against the limit. A larger frame
  // fails the connection (error item, then end). Outbound messages are sent as one frame.
  std::size_t max_frame_size = DEFAULT_MAX_FRAME_SIZE;
  // Items the pump may queue before it stops reading the socket until the reader catches up.
  std::size_t queue_capacity = DEFAULT_QUEUE_CAPACITY;
  // Bumped whenever an item is queued for reading and when the stream ends, so that one task
  // can sleep until any of several connections has something to read. None: not told.
  std::shared_ptr<ChangeNotice> arrivals;
};

enum class ItemKind {
  Text,    // data: the message's text
  Binary,  // data: the message's bytes
  Ping,    // data: the ping payload; already answered (see above)
  Pong,    // data: the pong payload
  Close,   // the peer's close frame: close_code (0 when it carried none) and data = reason
  Error,   // data: the error text; the connection is dead, End follows
  End,     // the stream is over; every later read() gives End again
};

struct Item {
  ItemKind kind = ItemKind::End;
  std::string data;
  std::uint16_t close_code = 0;

  bool is(ItemKind k) const { return kind == k; }
};

// Printable name of an item kind ("text", "binary", "ping", "pong", "close", "error", "end").
std::string_view to_string(ItemKind kind);

namespace detail {
class Core;
// Shared by the halves of one connection; its destruction drops the connection.
struct Owner;
}  // namespace detail

// The reading half. One read() at a time (concurrent calls are served one after the other).
class ReadHalf {
 public:
  ReadHalf(ReadHalf&&) noexcept = default;
  ReadHalf& operator=(ReadHalf&&) noexcept = default;
  ~ReadHalf();

  // The next item. With a time-out: std::nullopt when nothing arrived within it (the stream
  // is untouched). Without: waits as long as it takes. After Error or Close, End follows.
  boost::asio::awaitable<std::optional<Item>> read(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  // Ends this half's reading from anywhere, without keeping the connection open: the read
  // under way and every later one give std::nullopt at once (items not yet read stay unread).
  // Lets a reader wait without a time-out and still be told to stop.
  class ReadStop {
   public:
    void operator()() const;

   private:
    friend class ReadHalf;
    std::weak_ptr<detail::Core> core_;
  };
  ReadStop read_stop() const;

 private:
  friend class Connection;
  explicit ReadHalf(std::shared_ptr<detail::Owner> owner);
  std::shared_ptr<detail::Owner> owner_;
};

// The writing half. Sends are queued on the connection's strand and go out one at a time,
// each written completely (one frame) before the next; "sent" means handed to the socket.
class WriteHalf {
 public:
  WriteHalf(WriteHalf&&) noexcept = default;
  WriteHalf& operator=(WriteHalf&&) noexcept = default;
  ~WriteHalf();

  boost::asio::awaitable<Status> send_text(std::string text);
  boost::asio::awaitable<Status> send_binary(std::string bytes);
  boost::asio::awaitable<Status> send_ping(std::string payload = {});
  boost::asio::awaitable<Status> send_pong(std::string payload = {});
  // Closing handshake: sends a Close frame and waits until the peer's Close has arrived (the
  // pump delivers it as a Close item, then End) and the socket is shut. Bounded by
  // write_timeout when set.
  boost::asio::awaitable<Status> close(std::uint16_t code = 1000, std::string reason = {});

 private:
  friend class Connection;
  explicit WriteHalf(std::shared_ptr<detail::Owner> owner);
  std::shared_ptr<detail::Owner> owner_;
};

// A whole connection; split() gives the two halves, which then share it.
class Connection {
 public:
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  boost::asio::awaitable<std::optional<Item>> read(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  boost::asio::awaitable<Status> send_text(std::string text);
  // Text frames, one per string, in order, as send_text would send them one by one (each
  // bounded by write_timeout), without other sends coming between them. How many went out,
  // and the failure that stopped the rest.
  boost::asio::awaitable<std::pair<std::size_t, Status>> send_texts(std::vector<std::string> texts);
  boost::asio::awaitable<Status> send_binary(std::string bytes);
  boost::asio::awaitable<Status> send_ping(std::string payload = {});
  boost::asio::awaitable<Status> send_pong(std::string payload = {});
  boost::asio::awaitable<Status> close(std::uint16_t code = 1000, std::string reason = {});

  // The connection stays open as long as either half lives.
  std::pair<ReadHalf, WriteHalf> split() &&;

 private:
  friend boost::asio::awaitable<Result<Connection>> connect(std::string url, ConnectOptions options);
  explicit Connection(std::shared_ptr<detail::Owner> owner);
  std::shared_ptr<detail::Owner> owner_;
};

// Opens a connection to a "ws://" or "wss://" URL: TCP to the URL's host and port (80 / 443
// when it names none), TLS for "wss" (platform::tls: system trust store, SNI, host-name
// check), then the opening handshake for the URL's path and query as given, with the
// options' extra headers and no sub-protocol. The connection runs on a strand of the calling
// coroutine's executor. Errors: the URL ("Invalid URL: ..."), the connection, TLS, a refused
// handshake ("WebSocket handshake refused: HTTP <status> <reason>") or the time-out
// (Error::timed_out set).
boost::asio::awaitable<Result<Connection>> connect(std::string url, ConnectOptions options = {});

}  // namespace velmora::platform::ws
