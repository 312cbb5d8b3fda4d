/*
 * Implements a coroutine WebSocket client on Boost.Beast, keeping each connection's state in a
 * Core that is bound to one strand. The free connect() parses the URL, builds a Core with a TLS or
 * plain stream, and runs Core::connect on the strand; that resolves, connects, does the handshakes
 * and then spawns the pump coroutine. The pump reads whole messages into a bounded queue and wakes
 * a waiting reader by cancelling reader_wake_. read() takes items off the queue and cancels
 * pump_wake_, so a pump that stopped on a full queue goes on. Writes are serialized by
 * write_lock_, and a Connection or its two halves share an Owner whose destructor posts drop() to
 * the strand.
 */
#include "platform/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <deque>

#include "platform/async_mutex.hpp"
#include "platform/detached.hpp"
#include "platform/name_lookup.hpp"
#include "platform/process.hpp"
#include "platform/tls.hpp"

namespace velmora::platform::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

std::string_view to_string(ItemKind kind) {
  switch (kind) {
    case ItemKind::Text:
      return "text";
    case ItemKind::Binary:
      return "binary";
    case ItemKind::Ping:
      return "ping";
    case ItemKind::Pong:
      return "pong";
    case ItemKind::Close:
      return "close";
    case ItemKind::Error:
      return "error";
    case ItemKind::End:
      return "end";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to ItemKind.
  return "unknown";
}

namespace detail {

namespace {

using Strand = asio::strand<asio::any_io_executor>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Bytes the pump asks for per read; bounds how much of an oversized frame is taken in
// before the frame-size check sees it.
constexpr std::size_t READ_CHUNK = 64 * 1024;

// What an operation on the strand hands back (Result<> is not default-constructible, which
// co_spawn needs).
using MaybeError = std::optional<Error>;

// An empty optional means success, and a present error is moved out into the Status.
Status to_status(MaybeError e) {
  if (e) return std::move(*e);
  return ok_status();
}

}  // namespace

// One connection's stream, inbound queue and state flags. Its coroutines and timer handlers run on
// strand_, which is how the plain bools, the deque and the two wake timers are shared between the
// pump, readers, writers and drop() without further locking.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Strand strand, ConnectOptions options, std::shared_ptr<ssl::context> tls)
      : strand_(strand),
        options_(std::move(options)),
        tls_context_(std::move(tls)),
        reader_wake_(strand),
        pump_wake_(strand) {
    // Exactly one of the two stream optionals is engaged, which visit() relies on when it
    // dereferences plain_ws_ without a check.
    if (tls_context_) {
      tls_ws_.emplace(asio::any_io_executor(strand_), *tls_context_);
    } else {
      plain_ws_.emplace(asio::any_io_executor(strand_));
    }
    // With a capacity of 0, the pump's full-queue test (size 0 >= 0) would hold before its first
    // read and it would never read, so the capacity is raised to 1.
    if (options_.queue_capacity == 0) options_.queue_capacity = 1;
  }

  const Strand& strand() const { return strand_; }

  // Calls f with whichever stream this connection has; f must give the same type for both.
  template <typename F>
  decltype(auto) visit(F&& f) {
    if (tls_ws_) return f(*tls_ws_);
    return f(*plain_ws_);
  }

  // Closes the TCP socket under whatever layers sit on it. Pending operations end with
  // operation_aborted. Runs on the strand.
  void kill_socket() {
    // The lambda returns a dummy int so that both branches of visit() yield the same type.
    visit([](auto& ws) {
      beast::get_lowest_layer(ws).close();
      return 0;
    });
  }

  // --- connecting -------------------------------------------------------------------

  asio::awaitable<MaybeError> connect(std::string host, std::string port, std::string host_header, std::string target) {
    // Holding self keeps the Core alive across every suspension, and the timer handler below holds
    // it as well.
    auto self = shared_from_this();
    struct Attempt {
      explicit Attempt(const Strand& s) : timer(s) {}
      asio::steady_timer timer;
      bool timed_out = false;
    };
    // Attempt is shared with the timer handler, so timed_out stays valid even if the handler runs
    // after this coroutine has returned.
    auto attempt = std::make_shared<Attempt>(strand_);
    std::optional<Clock::time_point> deadline;
    if (options_.connect_timeout) {
      deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*options_.connect_timeout);
      attempt->timer.expires_at(*deadline);
      // When the deadline passes, the handler closes the socket, so the pending resolve, connect
      // or handshake ends with an error; timed_out then makes the failure path report a time-out
      // instead of that error's message.
      attempt->timer.async_wait([self, attempt](error_code ec) {
        if (ec) return;
        attempt->timed_out = true;
        self->kill_socket();
      });
    }
    // Every failure stops the timer, and a time-out that has already happened outranks the
    // operation's own error code.
    auto failed = [&](std::string what, const error_code& ec) -> MaybeError {
      attempt->timer.cancel();
      if (attempt->timed_out) return Error{"WebSocket connection timed out", true};
      return Error{what + ec.message()};
    };

    // The deadline is passed on, so resolution itself is bounded; a time-out reported by either
    // look_up or the timer yields the same timed-out error.
    auto endpoints = co_await look_up(host, port, deadline);
    if (!endpoints) {
      attempt->timer.cancel();
      if (endpoints.error().timed_out || attempt->timed_out) co_return Error{"WebSocket connection timed out", true};
      co_return Error{"Cannot resolve " + host + ": " + endpoints.error().message};
    }
    // The timer may have fired while resolution still succeeded; the flag is set, so failed()
    // returns the time-out error and ignores its arguments.
    if (attempt->timed_out) co_return failed("", {});

    // Not through visit(): clang 14 never instantiates a member template that a generic
    // lambda inside a coroutine calls.
    if (tls_ws_) {
      co_return co_await connect_stream(*tls_ws_, self, attempt, std::move(endpoints).value(), host, port, host_header,
                                        target, failed);
    }
    co_return co_await connect_stream(*plain_ws_, self, attempt, std::move(endpoints).value(), host, port, host_header,
                                      target, failed);
  }

  template <typename Ws, typename Attempt, typename Failed>
  asio::awaitable<MaybeError> connect_stream(Ws& ws, std::shared_ptr<Core> self, std::shared_ptr<Attempt> attempt,
                                             std::vector<tcp::endpoint> endpoints, std::string host, std::string port,
                                             std::string host_header, std::string target, Failed failed) {
    // Each address in turn until one answers. The socket is opened here rather than by the
    // connect, so that it is close-on-exec from the start. Once the time is up no further
    // address is tried: the next one would get a fresh socket that the expired timer no longer
    // closes.
    error_code ec = asio::error::host_not_found;
    auto& socket = beast::get_lowest_layer(ws).socket();
    // ec starts as host_not_found so that an empty endpoint list still fails; when every address
    // fails, the last address's error is reported.
    for (const auto& endpoint : endpoints) {
      if (attempt->timed_out) break;
      error_code ignored;
      socket.close(ignored);
      // An address whose socket cannot be opened is skipped, and its error stays in ec in case it
      // turns out to be the last one.
      if (socket.open(endpoint.protocol(), ec); ec) continue;
      set_close_on_exec(socket.native_handle());
      co_await beast::get_lowest_layer(ws).async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) break;
    }
    if (ec || attempt->timed_out) co_return failed("Cannot connect to " + host_header + ": ", ec);

    // Only a TLS stream gets here, because the branch is discarded at compile time for the plain
    // stream type.
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto prepared = tls::prepare_client_connection(ws.next_layer().native_handle(), host, port);
      // On this failure the timer is stopped and the socket closed before
      // prepare_client_connection's error is returned as it is.
      if (!prepared) {
        attempt->timer.cancel();
        kill_socket();
        co_return prepared.error();
      }
      co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || attempt->timed_out) co_return failed("TLS handshake failed: ", ec);
    }

    // The headers are copied into the decorator, which adds them to the upgrade request that the
    // handshake below sends.
    ws.set_option(websocket::stream_base::decorator([headers = options_.headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.insert(name, value);
    }));
    ws.read_message_max(options_.max_message_size);
    // With auto_fragment off, each outbound message goes out as a single frame.
    ws.auto_fragment(false);
    // The callback captures a raw this; the pump that triggers it holds a shared_ptr to the Core,
    // so the Core outlives every call.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      // Called on the strand from inside the pump's read; the library has already queued
      // the answer to a ping.
      if (kind == websocket::frame_type::ping) {
        push(Item{ItemKind::Ping, std::string(payload), 0});
      } else if (kind == websocket::frame_type::pong) {
        push(Item{ItemKind::Pong, std::string(payload), 0});
      }
      // A close frame is reported when the read that saw it completes.
    });

    websocket::response_type response;
    co_await ws.async_handshake(response, host_header, target, asio::redirect_error(asio::use_awaitable, ec));
    // The timer is stopped whatever the outcome; timed_out is checked first, because a handshake
    // that the timer broke would otherwise show up as a plain failure.
    attempt->timer.cancel();
    if (attempt->timed_out) co_return Error{"WebSocket connection timed out", true};
    if (ec) {
      kill_socket();
      // A peer that answered the upgrade with an ordinary HTTP response is reported with that
      // status code and reason phrase from the response.
      if (ec == websocket::error::upgrade_declined) {
        co_return Error{"WebSocket handshake refused: HTTP " + std::to_string(response.result_int()) + " " +
                        std::string(response.reason())};
      }
      co_return Error{"WebSocket handshake failed: " + ec.message()};
    }
    // The pump gets its own reference to the Core, so it keeps running after this coroutine
    // returns and after the Connection is gone, until drop() or the end of the stream stops it.
    asio::co_spawn(strand_, pump(std::move(self), ws), detached_logged("WebSocket reader"));
    co_return std::nullopt;
  }

  // --- the pump ---------------------------------------------------------------------

  void push(Item item) {
    // Cancelling reader_wake_ ends a reader's wait. Since push and read both run on the strand, a
    // reader that is not yet waiting sees the new item when it checks the queue, so no wake-up is
    // lost.
    queue_.push_back(std::move(item));
    reader_wake_.cancel();
    if (options_.arrivals) options_.arrivals->bump();
  }

  // Only the first call has any effect: after a Close item, a later error adds nothing. The final
  // item is queued even when the queue is already at capacity.
  void finish(std::optional<Item> last) {
    if (ended_) return;
    if (last) queue_.push_back(std::move(*last));
    ended_ = true;
    reader_wake_.cancel();
    if (options_.arrivals) options_.arrivals->bump();
  }

  template <typename Ws>
  asio::awaitable<void> pump(std::shared_ptr<Core> self, Ws& ws) {
    (void)self;  // keeps the connection's state alive for as long as the pump runs
    beast::flat_buffer buffer;
    for (;;) {
      // This is back-pressure: the wait never expires by itself (time_point::max), so only a
      // cancel from read() or drop() wakes it, and the loop then tests the queue again.
      while (queue_.size() >= options_.queue_capacity && !dropped_) {
        error_code ignored;
        pump_wake_.expires_at(Clock::time_point::max());
        co_await pump_wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      // A dropped connection ends through finish(nullopt) below, so readers see End and no error.
      if (dropped_) break;

      buffer.clear();
      error_code ec;
      do {
        const std::size_t n =
            co_await ws.async_read_some(buffer, READ_CHUNK, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // One read gives bytes of one frame only; right after it the library knows how much
        // of that frame is still to come. A remaining count of 1 may also mean "frame done,
        // message not", hence the one byte of slack.
        if (!ws.is_message_done()) {
          // Example: with the 16 MiB limit (16777216 bytes), a first read of 65536 bytes whose
          // header says 20000000 more are coming gives 20065536, which is over the limit, so the
          // socket is closed before the rest of the payload is read in.
          const std::size_t remaining = ws.read_size_hint(1);
          const std::size_t slack = remaining == 1 ? 1 : 0;
          if (n + remaining > options_.max_frame_size + slack) {
            kill_socket();
            finish(Item{ItemKind::Error,
                        "WebSocket frame of at least " + std::to_string(n + remaining - slack) +
                            " bytes exceeds the limit of " + std::to_string(options_.max_frame_size) + " bytes",
                        0});
            co_return;
          }
        } else if (n > options_.max_frame_size) {
          kill_socket();
          finish(Item{ItemKind::Error,
                      "WebSocket frame of at least " + std::to_string(n) + " bytes exceeds the limit of " +
                          std::to_string(options_.max_frame_size) + " bytes",
                      0});
          co_return;
        }
      } while (!ws.is_message_done());

      // The order matters: a drop ends quietly, and close() reports its own outcome. After that
      // comes the peer's Close with its code and reason; then a write time-out, whose socket kill
      // would otherwise show up as an aborted read; and last any other error.
      if (ec) {
        if (dropped_) break;
        // Our own close(): it reports the peer's Close (or the failure) when it completes.
        if (closing_) co_return;
        if (ec == websocket::error::closed) {
          const auto& reason = ws.reason();
          finish(Item{ItemKind::Close, std::string(reason.reason.data(), reason.reason.size()),
                      static_cast<std::uint16_t>(reason.code)});
        } else if (write_timed_out_) {
          finish(Item{ItemKind::Error, "WebSocket write timed out", 0});
        } else {
          finish(Item{ItemKind::Error, ec.message(), 0});
        }
        co_return;
      }
      // The whole message is copied out, and the buffer is cleared at the top of the next pass.
      auto data = beast::buffers_to_string(buffer.data());
      push(Item{ws.got_text() ? ItemKind::Text : ItemKind::Binary, std::move(data), 0});
    }
    finish(std::nullopt);
  }

  // --- reading ----------------------------------------------------------------------

  asio::awaitable<std::optional<Item>> read(std::optional<std::chrono::nanoseconds> timeout) {
    // read_lock_ serves concurrent readers one at a time, and with no time-out the deadline is
    // time_point::max, so the wait below lasts until something wakes it.
    auto self = shared_from_this();
    auto lock = co_await read_lock_.lock();
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
      // A stop wins even over items that are still queued, and they stay in the queue.
      if (reads_stopped_) co_return std::nullopt;
      if (!queue_.empty()) {
        Item item = std::move(queue_.front());
        queue_.pop_front();
        // Removing an item frees a slot, so a pump waiting on a full queue is woken to read again.
        pump_wake_.cancel();
        co_return item;
      }
      // End is given only after the queue is empty, so the Close or Error item comes first; every
      // later call gives End again.
      if (ended_) co_return Item{ItemKind::End, {}, 0};
      // A time-out of zero gives the front item when there is one and otherwise nullopt at once. A
      // wait that expires loops back here and also gives nullopt.
      if (Clock::now() >= deadline) co_return std::nullopt;
      error_code ignored;
      reader_wake_.expires_at(deadline);
      co_await reader_wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  // --- writing ----------------------------------------------------------------------

  enum class WriteKind { Text, Binary, Ping, Pong, Close };

  asio::awaitable<MaybeError> write(WriteKind kind, std::string data, std::uint16_t code) {
    auto self = shared_from_this();
    auto lock = co_await write_lock_.lock();
    if (dropped_) co_return Error{"WebSocket connection dropped"};
    // ping_data and reason_string have fixed capacities (the 125 and 123 bytes named in the
    // messages), so longer payloads are refused before anything is sent.
    if ((kind == WriteKind::Ping || kind == WriteKind::Pong) && data.size() > websocket::ping_data::static_capacity) {
      co_return Error{"WebSocket control payload longer than 125 bytes"};
    }
    if (kind == WriteKind::Close && data.size() > websocket::reason_string::static_capacity) {
      co_return Error{"WebSocket close reason longer than 123 bytes"};
    }

    std::shared_ptr<asio::steady_timer> timer;
    // The flag is shared with the timer handler, which may already be queued when the timer is
    // cancelled after the write.
    auto expired = std::make_shared<bool>(false);
    if (options_.write_timeout) {
      timer = std::make_shared<asio::steady_timer>(strand_);
      timer->expires_after(*options_.write_timeout);
      // On expiry the socket is closed, which aborts the write; write_timed_out_ tells the pump to
      // report the failed read as a time-out.
      timer->async_wait([self, expired](error_code ec) {
        if (ec) return;
        *expired = true;
        self->write_timed_out_ = true;
        self->kill_socket();
      });
    }

    error_code ec;
    co_await visit([&](auto& ws) -> asio::awaitable<void> {
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      switch (kind) {
        case WriteKind::Text:
          ws.text(true);
          co_await ws.async_write(asio::buffer(data), token);
          break;
        case WriteKind::Binary:
          ws.binary(true);
          co_await ws.async_write(asio::buffer(data), token);
          break;
        case WriteKind::Ping:
          co_await ws.async_ping(websocket::ping_data(data.data(), data.size()), token);
          break;
        case WriteKind::Pong:
          co_await ws.async_pong(websocket::ping_data(data.data(), data.size()), token);
          break;
        case WriteKind::Close:
          // closing_ is set before the close starts, so the pump, whose read fails once the close
          // completes, leaves it to this branch to queue the Close or Error item.
          closing_ = true;
          co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code),
                                                          beast::string_view(data.data(), data.size())),
                                  token);
          if (!ec) {
            const auto& reason = ws.reason();
            finish(Item{ItemKind::Close, std::string(reason.reason.data(), reason.reason.size()),
                        static_cast<std::uint16_t>(reason.code)});
          } else {
            finish(Item{ItemKind::Error, *expired ? std::string("WebSocket write timed out") : ec.message(), 0});
          }
          break;
      }
    });
    if (timer) timer->cancel();
    // A time-out outranks ec, which in that case only holds the abort caused by closing the
    // socket.
    if (*expired) co_return Error{"WebSocket write timed out", true};
    if (ec) co_return Error{ec.message()};
    co_return std::nullopt;
  }

  // Text frames, one per string, written one after another in order under one hold of the
  // write lock. Each frame is bounded by write_timeout from the end of the one before it, as
  // separate sends would be; one timer watches the whole run (it is only moved on when it runs
  // out while frames are still going out). Returns how many frames went out, and the failure
  // that stopped the run.
  asio::awaitable<std::pair<std::size_t, MaybeError>> write_texts(std::vector<std::string> texts) {
    auto self = shared_from_this();
    auto lock = co_await write_lock_.lock();
    if (dropped_) co_return std::pair{std::size_t{0}, MaybeError{Error{"WebSocket connection dropped"}}};

    struct Watch {
      asio::steady_timer timer;
      Clock::time_point last_progress = Clock::now();
      bool expired = false;
      bool done = false;
    };
    // Example with a 5 s limit: frames go out at 3 s and 7 s. At 5 s the handler finds the due
    // time 3+5=8 s still ahead and re-arms; at 8 s the due time is 7+5=12 s, so it re-arms again.
    // The run only fails if 5 s pass with no frame going out.
    std::shared_ptr<Watch> watch;
    if (options_.write_timeout) {
      watch = std::make_shared<Watch>(Watch{asio::steady_timer(strand_)});
      const auto limit = std::chrono::duration_cast<Clock::duration>(*options_.write_timeout);
      watch->timer.expires_at(watch->last_progress + limit);
      // Runs when the timer runs out: the socket is killed unless a frame went out since.
      struct OnExpiry {
        std::shared_ptr<Core> core;
        std::shared_ptr<Watch> watch;
        Clock::duration limit;
        void operator()(error_code ec) const {
          // done is tested because a handler that was already queued when the run finished must
          // not close the socket.
          if (ec || watch->done) return;
          const auto due = watch->last_progress + limit;
          if (Clock::now() < due) {
            watch->timer.expires_at(due);
            watch->timer.async_wait(*this);
            return;
          }
          watch->expired = true;
          core->write_timed_out_ = true;
          core->kill_socket();
        }
      };
      watch->timer.async_wait(OnExpiry{self, watch, limit});
    }

    std::size_t sent = 0;
    error_code ec;
    co_await visit([&](auto& ws) -> asio::awaitable<void> {
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      // The message type is set once, since every frame of the run is text.
      ws.text(true);
      for (const auto& text : texts) {
        co_await ws.async_write(asio::buffer(text), token);
        if (ec) break;
        ++sent;
        if (watch) watch->last_progress = Clock::now();
      }
    });
    if (watch) {
      watch->done = true;
      watch->timer.cancel();
      // On a time-out, sent still counts the frames that went out before the socket was closed.
      if (watch->expired) co_return std::pair{sent, MaybeError{Error{"WebSocket write timed out", true}}};
    }
    if (ec) co_return std::pair{sent, MaybeError{Error{ec.message()}}};
    co_return std::pair{sent, MaybeError{}};
  }

  // Called on the strand.
  void stop_reads() {
    // Queued items are left where they are; the cancel wakes a read() that is waiting, so it sees
    // the flag and gives nullopt.
    reads_stopped_ = true;
    reader_wake_.cancel();
  }

  // --- dropping ---------------------------------------------------------------------

  void drop() {
    // dropped_ is set first so that the pump's failed read, its full-queue wait and any later
    // write all see it. The pump then ends with End and no error item, and writes fail with
    // "dropped".
    dropped_ = true;
    kill_socket();
    pump_wake_.cancel();
    reader_wake_.cancel();
  }

 private:
  Strand strand_;
  ConnectOptions options_;
  std::shared_ptr<ssl::context> tls_context_;
  std::optional<PlainWs> plain_ws_;
  std::optional<TlsWs> tls_ws_;
  // Holds queue_capacity data items at most; finish() may add one terminal item beyond that.
  std::deque<Item> queue_;
  // Set once by finish(); after it, read() gives End whenever the queue is empty.
  bool ended_ = false;
  bool dropped_ = false;
  // Set by a write timer that closed the socket, so the pump reports its own failed read as a
  // time-out.
  bool write_timed_out_ = false;
  bool closing_ = false;            // close() has started the closing handshake
  bool reads_stopped_ = false;      // reads give nothing at once (ReadHalf::ReadStop)
  asio::steady_timer reader_wake_;  // a waiting reader sleeps on it; cancelled on every push
  asio::steady_timer pump_wake_;    // the pump sleeps on it while the queue is full
  AsyncMutex<int> read_lock_;
  AsyncMutex<int> write_lock_;
};

// Shared by a Connection or by both of its halves. When the last of them lets go, the destructor
// posts drop() to the strand and moves the Core into the posted task, so drop() always runs on a
// live Core.
struct Owner {
  explicit Owner(std::shared_ptr<Core> c) : core(std::move(c)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() {
    auto strand = core->strand();
    asio::post(strand, [core = std::move(core)] { core->drop(); });
  }
  std::shared_ptr<Core> core;
};

}  // namespace detail

namespace {

// The owner is taken by value, so the connection cannot be dropped while this read is under way;
// the read itself runs on the Core's strand, and its result is awaited here.
asio::awaitable<std::optional<Item>> read_on(std::shared_ptr<detail::Owner> owner,
                                             std::optional<std::chrono::nanoseconds> timeout) {
  auto core = owner->core;
  co_return co_await asio::co_spawn(core->strand(), core->read(timeout), asio::use_awaitable);
}

asio::awaitable<Status> write_on(const std::shared_ptr<detail::Owner>& owner, detail::Core::WriteKind kind,
                                 std::string data, std::uint16_t code = 0) {
  auto core = owner->core;
  co_return detail::to_status(
      co_await asio::co_spawn(core->strand(), core->write(kind, std::move(data), code), asio::use_awaitable));
}

}  // namespace

using WK = detail::Core::WriteKind;

ReadHalf::ReadHalf(std::shared_ptr<detail::Owner> owner) : owner_(std::move(owner)) {}
ReadHalf::~ReadHalf() = default;
asio::awaitable<std::optional<Item>> ReadHalf::read(std::optional<std::chrono::nanoseconds> timeout) {
  return read_on(owner_, timeout);
}

// The stop holds only a weak reference, so it keeps nothing alive; once the Core is gone, calling
// it does nothing.
ReadHalf::ReadStop ReadHalf::read_stop() const {
  ReadStop stop;
  stop.core_ = owner_->core;
  return stop;
}

void ReadHalf::ReadStop::operator()() const {
  // stop_reads() is posted instead of called, because it touches state that belongs to the strand.
  if (auto core = core_.lock()) asio::post(core->strand(), [core] { core->stop_reads(); });
}

WriteHalf::WriteHalf(std::shared_ptr<detail::Owner> owner) : owner_(std::move(owner)) {}
WriteHalf::~WriteHalf() = default;
asio::awaitable<Status> WriteHalf::send_text(std::string text) { return write_on(owner_, WK::Text, std::move(text)); }
asio::awaitable<Status> WriteHalf::send_binary(std::string bytes) {
  return write_on(owner_, WK::Binary, std::move(bytes));
}
asio::awaitable<Status> WriteHalf::send_ping(std::string payload) {
  return write_on(owner_, WK::Ping, std::move(payload));
}
asio::awaitable<Status> WriteHalf::send_pong(std::string payload) {
  return write_on(owner_, WK::Pong, std::move(payload));
}
asio::awaitable<Status> WriteHalf::close(std::uint16_t code, std::string reason) {
  return write_on(owner_, WK::Close, std::move(reason), code);
}

Connection::Connection(std::shared_ptr<detail::Owner> owner) : owner_(std::move(owner)) {}
Connection::~Connection() = default;
asio::awaitable<std::optional<Item>> Connection::read(std::optional<std::chrono::nanoseconds> timeout) {
  return read_on(owner_, timeout);
}
asio::awaitable<Status> Connection::send_text(std::string text) { return write_on(owner_, WK::Text, std::move(text)); }
asio::awaitable<Status> Connection::send_binary(std::string bytes) {
  return write_on(owner_, WK::Binary, std::move(bytes));
}
asio::awaitable<Status> Connection::send_ping(std::string payload) {
  return write_on(owner_, WK::Ping, std::move(payload));
}
asio::awaitable<Status> Connection::send_pong(std::string payload) {
  return write_on(owner_, WK::Pong, std::move(payload));
}
asio::awaitable<Status> Connection::close(std::uint16_t code, std::string reason) {
  return write_on(owner_, WK::Close, std::move(reason), code);
}
// The whole run is done by one coroutine on the strand, under one hold of the write lock, so no
// other send can go out between its frames.
asio::awaitable<std::pair<std::size_t, Status>> Connection::send_texts(std::vector<std::string> texts) {
  auto core = owner_->core;
  auto [sent, failure] =
      co_await asio::co_spawn(core->strand(), core->write_texts(std::move(texts)), asio::use_awaitable);
  co_return std::pair{sent, detail::to_status(std::move(failure))};
}
// The owner is moved out, so the Connection is left empty and the two halves share the one Owner;
// the connection is dropped only when both of them are gone.
std::pair<ReadHalf, WriteHalf> Connection::split() && {
  auto owner = std::move(owner_);
  return {ReadHalf(owner), WriteHalf(owner)};
}

asio::awaitable<Result<Connection>> connect(std::string url, ConnectOptions options) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return Error{"Invalid URL: " + parsed.error().message()};
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::ws && scheme != boost::urls::scheme::wss) {
    co_return Error{"Invalid URL: scheme must be ws or wss"};
  }
  const bool secure = scheme == boost::urls::scheme::wss;
  std::string host = parsed->host_address();
  if (host.empty()) co_return Error{"Invalid URL: no host"};
  std::string port = parsed->has_port() ? std::string(parsed->port()) : std::string(secure ? "443" : "80");
  std::string host_header = std::string(parsed->encoded_host());
  if (parsed->has_port()) host_header += ":" + port;
  std::string target = std::string(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  std::shared_ptr<ssl::context> context;
  if (secure) {
    auto made = tls::client_context();
    if (!made) co_return made.error();
    context = std::move(made.value());
  }

  auto executor = co_await asio::this_coro::executor;
  auto core = std::make_shared<detail::Core>(asio::make_strand(executor), std::move(options), std::move(context));
  // The Owner is made before connecting, so when the connection fails, its destructor on return
  // still posts drop() and the socket is closed.
  auto owner = std::make_shared<detail::Owner>(core);
  auto failed =
      co_await asio::co_spawn(core->strand(), core->connect(host, port, host_header, target), asio::use_awaitable);
  if (failed) co_return std::move(*failed);
  co_return Connection(std::move(owner));
}

}  // namespace velmora::platform::ws
