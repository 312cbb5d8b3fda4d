/*
 * Sends HTTP/1.1 requests over a Unix stream socket, each on its own connection. send() connects,
 * writes and reads the whole reply through a parser with a body limit. open_stream() reads only
 * the reply's head, then spawns pump() on a strand; pump() reads the body in pieces into a bounded
 * queue in the shared State, and BodyStream::next() or next_within() pops from it, with two
 * capacity-one signals waking each side. exchange_raw() skips HTTP and collects raw bytes until
 * the peer closes.
 */
#include "platform/unix_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <mutex>
#include <tuple>
#include <variant>

#include "platform/detached.hpp"
#include "platform/process.hpp"

namespace velmora::platform::unix_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local_stream = beast::basic_stream<asio::local::stream_protocol>;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using namespace asio::experimental::awaitable_operators;

namespace {

// Size of each read buffer, so each Data event carries at most 16384 bytes.
constexpr std::size_t kPieceSize = 16 * 1024;
// With at most 64 queued events of up to 16 KiB each, a reader that falls behind leaves at most
// about 1 MiB of body buffered before pump() blocks.
constexpr std::size_t kQueueLimit = 64;

// ASCII-only case folding; strings of different lengths are never equal, and non-letters compare
// as they are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// basic_stream reports beast::error::timeout once the expiry set by expires_after() passes, which
// is what sets the Error's time-out flag.
Error io_error(std::string_view what, const boost::system::error_code& ec) {
  const bool timeout = ec == beast::error::timeout;
  return Error{std::string(what) + ": " + (timeout ? std::string("timed out") : ec.message()), timeout};
}

// Headers are scanned before any are inserted so that a caller's Host or Content-Length replaces
// the default; insert() keeps duplicate caller headers.
http::request<http::string_body> build(const Request& r) {
  http::request<http::string_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(11);
  bool has_host = false;
  bool has_length = false;
  for (const auto& h : r.headers) {
    if (iequals(h.name, "Host")) has_host = true;
    if (iequals(h.name, "Content-Length")) has_length = true;
  }
  if (!has_host) req.set(http::field::host, "docker");
  for (const auto& h : r.headers) req.insert(h.name, h.value);
  req.body() = r.body;
  // An empty POST or PUT still gets "Content-Length: 0"; an empty GET gets no length.
  if (!has_length && (!r.body.empty() || r.method == "POST" || r.method == "PUT")) {
    req.set(http::field::content_length, std::to_string(r.body.size()));
  }
  return req;
}

template <typename Fields>
Headers copy_headers(const Fields& fields) {
  Headers out;
  // Order and duplicates are kept as they arrived.
  for (const auto& f : fields) out.push_back(Header{std::string(f.name_string()), std::string(f.value())});
  return out;
}

// Connects on a socket opened here, so that it is close-on-exec from the start.
asio::awaitable<std::tuple<boost::system::error_code>> connect_socket(local_stream& stream, const std::string& path) {
  boost::system::error_code ec;
  if (stream.socket().open(asio::local::stream_protocol(), ec); ec) co_return std::tuple{ec};
  set_close_on_exec(stream.socket().native_handle());
  co_return co_await stream.async_connect(asio::local::stream_protocol::endpoint(path),
                                          asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<bool>> connect_and_write(local_stream& stream, const Options& o, const Request& request) {
  // The expiry set here is never reset by send(), so it bounds connect, write and the whole read
  // together; pump() replaces it for stream bodies.
  if (o.timeout) {
    stream.expires_after(*o.timeout);
  }
  auto [cec] = co_await connect_socket(stream, o.socket_path);
  if (cec) co_return io_error("cannot connect to " + o.socket_path, cec);
  auto req = build(request);
  auto [wec, n] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (wec) co_return io_error("cannot write the request", wec);
  co_return true;
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    // First match wins; later duplicates are ignored.
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

asio::awaitable<Result<Response>> send(Options options, Request request) {
  local_stream stream(co_await asio::this_coro::executor);
  auto connected = co_await connect_and_write(stream, options, request);
  if (!connected) co_return connected.error();

  // Room for a whole piece up front: the reads are as large as the room, and a list of
  // containers read 512 bytes at a time took one trip through the event loop per read.
  beast::flat_buffer buffer;
  // A body larger than body_limit makes async_read fail, reported as "cannot read the reply".
  buffer.reserve(kPieceSize);
  http::response_parser<http::string_body> parser;
  parser.body_limit(options.max_body_bytes);
  // Without skip, a HEAD reply carrying Content-Length would make the parser wait for a body that
  // never comes.
  if (request.method == "HEAD") parser.skip(true);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return io_error("cannot read the reply", ec);
  auto msg = parser.release();
  Response out;
  out.status = msg.result_int();
  out.headers = copy_headers(msg.base());
  out.body = std::move(msg.body());
  boost::system::error_code ignored;
  // The reply is already complete, so a shutdown error changes nothing.
  stream.socket().shutdown(asio::local::stream_protocol::socket::shutdown_both, ignored);
  co_return out;
}

// Shared between the pump (which alone touches the socket, on its strand) and the reader.
struct BodyStream::State {
  // The stream is built on the strand so its operations run there; each signal holds one pending
  // wake-up, so try_send() never blocks and repeated wake-ups merge.
  explicit State(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)), stream(strand), data_signal(ex, 1), space_signal(ex, 1) {}

  asio::strand<asio::any_io_executor> strand;
  local_stream stream;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // Empty means the body reads have no deadline.
  std::optional<std::chrono::nanoseconds> idle_timeout;
  unsigned status = 0;
  Headers headers;

  // Guards queue and closed only; parser, buffer and stream are touched by pump() alone.
  std::mutex m;
  std::deque<StreamEvent> queue;
  bool closed = false;
  Signal data_signal;
  Signal space_signal;

  // Returns false once the reader has gone.
  asio::awaitable<bool> push(StreamEvent ev) {
    // The lock is dropped before waiting on space_signal; the destructor closes that signal, so a
    // push blocked on a full queue ends with false.
    for (;;) {
      {
        std::lock_guard lk(m);
        if (closed) co_return false;
        if (queue.size() < kQueueLimit) {
          queue.push_back(std::move(ev));
          break;
        }
      }
      auto [ec] = co_await space_signal.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
    // When a wake-up is already pending try_send() fails silently, which loses nothing: the reader
    // checks the queue on each wake-up.
    data_signal.try_send(boost::system::error_code{});
    co_return true;
  }

  std::optional<StreamEvent> pop() {
    std::optional<StreamEvent> ev;
    {
      std::lock_guard lk(m);
      if (queue.empty()) return std::nullopt;
      ev = std::move(queue.front());
      queue.pop_front();
    }
    // Freeing a slot wakes a push() waiting on a full queue.
    space_signal.try_send(boost::system::error_code{});
    return ev;
  }
};

namespace {

// Events are built as named values before they are handed to push(): GCC 12 destroys a
// braced temporary passed to a coroutine inside co_await twice.
asio::awaitable<void> pump(std::shared_ptr<BodyStream::State> s) {
  std::string piece(kPieceSize, '\0');
  for (;;) {
    // Checked before any read, so a body of length zero gives End straight after the head.
    if (s->parser.is_done()) {
      StreamEvent end;
      end.kind = StreamEvent::Kind::End;
      co_await s->push(std::move(end));
      co_return;
    }
    // The parser writes into piece and lowers size by what it wrote: a read of 1000 bytes leaves
    // size 15384, so got is 16384 - 15384 = 1000.
    s->parser.get().body().data = piece.data();
    s->parser.get().body().size = piece.size();
    if (s->idle_timeout) {
      // Reset before each read, so idle_timeout bounds each wait for data, not the whole body.
      s->stream.expires_after(*s->idle_timeout);
    } else {
      s->stream.expires_never();
    }
    auto [ec, n] = co_await http::async_read_some(s->stream, s->buffer, s->parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // need_buffer only means the piece is full; the next pass installs the piece again.
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = piece.size() - s->parser.get().body().size;
    // Bytes read before a failure are queued ahead of the Error event.
    if (got > 0) {
      StreamEvent data;
      data.kind = StreamEvent::Kind::Data;
      data.data.assign(piece.data(), got);
      const bool delivered = co_await s->push(std::move(data));
      // The reader is gone; the destructor's posted close handles the socket.
      if (!delivered) co_return;
    }
    if (ec) {
      const Error err = io_error("cannot read the reply", ec);
      StreamEvent failed;
      failed.kind = StreamEvent::Kind::Error;
      failed.data = err.message;
      failed.timed_out = err.timed_out;
      co_await s->push(std::move(failed));
      co_return;
    }
  }
}

}  // namespace

BodyStream::BodyStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Setting closed first stops further pushes; the socket is closed on the strand because only
// pump() touches it there, and the lambda's copy of state_ keeps State alive until it runs.
BodyStream::~BodyStream() {
  {
    std::lock_guard lk(state_->m);
    state_->closed = true;
  }
  state_->space_signal.close();
  asio::post(state_->strand, [s = state_] {
    boost::system::error_code ignored;
    s->stream.socket().close(ignored);
  });
}

// Both are filled by open_stream() before pump() starts and never change afterwards.
unsigned BodyStream::status() const { return state_->status; }
const Headers& BodyStream::headers() const { return state_->headers; }

// Locals are kept out of the scopes that hold a co_return: GCC 12 destroys such values twice.
asio::awaitable<StreamEvent> BodyStream::next() {
  // Default kind is End, which is what a finished stream returns.
  StreamEvent out;
  if (finished_) co_return out;
  for (;;) {
    std::optional<StreamEvent> ev = state_->pop();
    if (ev.has_value()) {
      out = std::move(*ev);
      break;
    }
    // A stale wake-up left by an earlier push just costs one more pass through the loop.
    co_await state_->data_signal.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  // Only Data keeps the stream open here.
  if (out.kind != StreamEvent::Kind::Data) finished_ = true;
  co_return out;
}

asio::awaitable<StreamEvent> BodyStream::next_within(std::chrono::nanoseconds wait) {
  StreamEvent out;
  if (finished_) co_return out;
  // One timer for the whole call, so `wait` bounds the total time across all wake-ups.
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  for (;;) {
    std::optional<StreamEvent> ev = state_->pop();
    if (ev.has_value()) {
      out = std::move(*ev);
      break;
    }
    // The data lives in the queue, so a wake-up lost to the timer's win loses nothing.
    std::variant<std::tuple<boost::system::error_code>, std::tuple<boost::system::error_code>> which =
        co_await (state_->data_signal.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The timer won; one last pop catches an event pushed right at the deadline.
    if (which.index() == 1) {
      ev = state_->pop();
      if (ev.has_value()) {
        out = std::move(*ev);
      } else {
        out.kind = StreamEvent::Kind::TimedOut;
      }
      break;
    }
  }
  // TimedOut leaves the stream open, so the caller can wait again.
  if (out.kind == StreamEvent::Kind::End || out.kind == StreamEvent::Kind::Error) finished_ = true;
  co_return out;
}

asio::awaitable<Result<std::unique_ptr<BodyStream>>> open_stream(Options options, Request request) {
  auto state = std::make_shared<BodyStream::State>(co_await asio::this_coro::executor);
  auto connected = co_await connect_and_write(state->stream, options, request);
  if (!connected) co_return connected.error();
  // max_body_bytes does not apply to a streamed body.
  state->parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(state->stream, state->buffer, state->parser,
                                                  asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return io_error("cannot read the reply", ec);
  state->status = state->parser.get().result_int();
  state->headers = copy_headers(state->parser.get().base());
  // Otherwise pump() reads with expires_never().
  if (options.body_reads_time_out) state->idle_timeout = options.timeout;
  // pump() holds its own shared_ptr, so State outlives a dropped BodyStream until pump() returns.
  asio::co_spawn(state->strand, pump(state), detached_logged("engine reply reader"));
  co_return std::make_unique<BodyStream>(std::move(state));
}

asio::awaitable<Result<std::string>> exchange_raw(Options options, std::string bytes) {
  local_stream stream(co_await asio::this_coro::executor);
  if (options.timeout) stream.expires_after(*options.timeout);
  auto [cec] = co_await connect_socket(stream, options.socket_path);
  if (cec) co_return io_error("cannot connect to " + options.socket_path, cec);
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return io_error("cannot write the request", wec);
  std::string reply;
  std::string piece(kPieceSize, '\0');
  for (;;) {
    // Reset before each read, so an exchange that keeps moving runs past the time-out.
    if (options.timeout) stream.expires_after(*options.timeout);
    auto [rec, rn] = co_await stream.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    // Bytes that arrive along with eof are kept before the eof check.
    reply.append(piece.data(), rn);
    // Checked before eof, so a reply one byte over the limit fails even when it is complete.
    if (reply.size() > options.max_body_bytes) co_return Error{"the reply is too large"};
    if (rec == asio::error::eof) break;
    if (rec) co_return io_error("cannot read the reply", rec);
  }
  co_return reply;
}

}  // namespace velmora::platform::unix_http
