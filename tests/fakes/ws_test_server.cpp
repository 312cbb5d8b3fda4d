#include "tests/fakes/ws_test_server.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/timing.hpp"
#include "tests/fakes/test_pki.hpp"

namespace velmora::fakes {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A head larger than 64 KiB with no blank line yet ends the connection.
constexpr std::size_t MAX_HEAD = 64 * 1024;
// Frames declaring more than 256 MiB are rejected before any payload is buffered.
constexpr std::uint64_t MAX_FRAME = 256ull << 20;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Trims spaces and tabs from both ends, plus a trailing CR.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Builds the WebSocket accept value: SHA-1 of the client's key joined with the handshake's fixed
// GUID, base64-encoded. The 20-byte digest encodes to 28 characters, well within out.
std::string accept_key(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Reason phrases for refused upgrades; unlisted codes read "Error".
std::string reason_phrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Parses "GET <target> HTTP/1.1" and the header lines; false when malformed.
bool parse_head(std::string_view head, WsUpgradeRequest& req) {
  // Splits the request line at its first and last space: "GET /a?b=1 HTTP/1.1" gives target
  // "/a?b=1", path "/a", query "b=1". Only GET is accepted.
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  // A request line with fewer than two spaces is malformed.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  if (line.substr(0, sp1) != "GET") return false;
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  while (line_end != std::string_view::npos) {
    auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view l = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    // The head passed in ends with one CRLF, so the last pass reads an empty line, which is
    // skipped.
    if (l.empty()) continue;
    auto colon = l.find(':');
    // A header line without a colon makes the whole head malformed, which run answers with 400.
    if (colon == std::string_view::npos) return false;
    // Duplicate headers are kept in order; header() returns the first one.
    req.headers.emplace_back(trim(l.substr(0, colon)), trim(l.substr(colon + 1)));
  }
  return true;
}

}  // namespace

std::string_view to_string(WsFrame::Kind kind) {
  switch (kind) {
    case WsFrame::Kind::Text:
      return "text";
    case WsFrame::Kind::Binary:
      return "binary";
    case WsFrame::Kind::Ping:
      return "ping";
    case WsFrame::Kind::Pong:
      return "pong";
    case WsFrame::Kind::Close:
      return "close";
  }
  return "unknown";
}

std::optional<std::string> WsUpgradeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Shared by the owning WsTestServer, the I/O thread, and every State through its raw server
// pointer.
struct WsTestServer::Impl {
  explicit Impl(Options o) : options(std::move(o)), acceptor(ioc) {}

  Options options;
  Handlers handlers;
  asio::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  std::vector<WsConnectionPtr> connections;
  // Each refused upgrade, with the status it was answered with.
  std::vector<std::pair<WsUpgradeRequest, int>> refused;
  std::uint64_t next_id = 1;
  // Weak pointers, so finished connections can be freed while the destructor can still reach any
  // state that is kept alive.
  std::vector<std::weak_ptr<WsServerConnection::State>> all_states;  // I/O thread only
};

// One connection's state. The serve and writer coroutines hold it by shared_ptr, and so does the
// handle given to tests, so it lives while any of them does.
struct WsServerConnection::State : std::enable_shared_from_this<WsServerConnection::State> {
  State(WsTestServer::Impl* srv, std::uint64_t i, tcp::socket socket) : server(srv), id(i) {
    stall_wake.emplace(srv->ioc);
    if (srv->tls) {
      tls.emplace(std::move(socket), *srv->tls);
    } else {
      plain.emplace(std::move(socket));
    }
  }

  WsTestServer::Impl* server;
  const std::uint64_t id;
  WsUpgradeRequest request;
  // Weak, so the handle owns the state and not the other way round.
  std::weak_ptr<WsServerConnection> handle;

  // I/O thread only.
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  std::string rbuf;
  std::deque<std::string> outq;
  // True while a writer coroutine runs; it keeps a second writer from starting.
  bool writing = false;
  bool close_sent = false;
  bool closing = false;  // close frames exchanged: flush, then shut the connection
  bool socket_closed = false;
  std::optional<asio::steady_timer> stall_wake;

  // Atomic because test threads set these flags while the I/O thread reads them.
  std::atomic<bool> answer_pings{true};
  std::atomic<bool> stalled{false};

  // Under server->mu.
  std::vector<WsFrame> frames;
  bool closed = false;

  // The TCP socket, beneath the TLS layer when there is one, used for shutdown and close.
  tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }

  // Called once the server's thread has ended: gives up every I/O object now, while the
  // io_context still exists, since handles held elsewhere may keep this state alive longer.
  void release_io() {
    plain.reset();
    tls.reset();
    stall_wake.reset();
  }

  // Appends up to 64 KiB of whatever has arrived to rbuf. A closed or reset connection throws, and
  // serve turns that into close_socket.
  asio::awaitable<std::size_t> read_more() {
    char tmp[64 * 1024];
    std::size_t n = tls ? co_await tls->async_read_some(asio::buffer(tmp), asio::use_awaitable)
                        : co_await plain->async_read_some(asio::buffer(tmp), asio::use_awaitable);
    rbuf.append(tmp, n);
    co_return n;
  }

  // Waits until at least n bytes are buffered; bytes past n stay for the next frame.
  asio::awaitable<void> fill(std::size_t n) {
    while (rbuf.size() < n) co_await read_more();
  }

  asio::awaitable<void> write_all(const std::string& bytes) {
    if (tls) {
      co_await asio::async_write(*tls, asio::buffer(bytes), asio::use_awaitable);
    } else {
      co_await asio::async_write(*plain, asio::buffer(bytes), asio::use_awaitable);
    }
  }

  // Waits on a timer set never to expire. set_stalled(false) and close_socket cancel it, and the
  // loop checks the flag again after each wake.
  asio::awaitable<void> wait_unstalled() {
    while (stalled.load()) {
      error_code ignored;
      stall_wake->expires_at(asio::steady_timer::time_point::max());
      co_await stall_wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  // Only the first call closes the socket, marks closed under mu and calls on_closed, and
  // on_closed runs only if the upgrade produced a handle. Later calls return at once.
  void close_socket() {
    if (socket_closed) return;
    socket_closed = true;
    error_code ignored;
    lowest().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
    stall_wake->cancel();
    {
      std::lock_guard lock(server->mu);
      closed = true;
    }
    if (auto h = handle.lock(); h && server->handlers.on_closed) server->handlers.on_closed(h);
  }

  // I/O thread: queue bytes; a single writer coroutine sends them in order.
  void enqueue(std::string bytes) {
    // Bytes queued after the socket is closed are dropped.
    if (socket_closed) return;
    outq.push_back(std::move(bytes));
    kick_writer();
  }

  void kick_writer() {
    if (writing) return;
    writing = true;
    asio::co_spawn(server->ioc, writer(shared_from_this()), asio::detached);
  }

  // Pops each queued item only after it is fully written, so enqueue can add items meanwhile. Once
  // the queue is empty and closing is set, it ends the connection.
  static asio::awaitable<void> writer(std::shared_ptr<State> self) {
    try {
      while (!self->outq.empty() && !self->socket_closed) {
        co_await self->write_all(self->outq.front());
        self->outq.pop_front();
      }
      if (self->closing && !self->socket_closed) {
        if (self->tls) {
          // Orderly TLS end so the client's teardown completes cleanly; bounded in case the
          // client never answers.
          asio::steady_timer guard(self->server->ioc);
          guard.expires_after(std::chrono::seconds(2));
          guard.async_wait([self](error_code ec) {
            if (!ec) self->close_socket();
          });
          error_code ignored;
          co_await self->tls->async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
          guard.cancel();
        }
        self->close_socket();
      }
    } catch (const std::exception&) {
      self->close_socket();
    }
    // Cleared last, so a later enqueue starts a fresh writer.
    self->writing = false;
  }

  // Marks the connection as closing and makes sure a writer runs, so the close happens even with
  // an empty queue.
  void begin_closing() {
    closing = true;
    kick_writer();
  }

  // Stores the frame under mu, then calls on_frame outside the lock, so the handler may call
  // frames().
  void record(WsFrame frame) {
    {
      std::lock_guard lock(server->mu);
      frames.push_back(frame);
    }
    if (auto h = handle.lock(); h && server->handlers.on_frame) server->handlers.on_frame(h, frame);
  }

  // Any exception from the handshake, the head or frame parsing closes the connection.
  static asio::awaitable<void> serve(std::shared_ptr<State> self) {
    try {
      co_await self->run();
    } catch (const std::exception&) {
      self->close_socket();
    }
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    // With TLS, the handshake comes before any HTTP bytes.
    if (tls) co_await tls->async_handshake(ssl::stream_base::server, asio::use_awaitable);

    std::size_t head_end;
    while ((head_end = rbuf.find("\r\n\r\n")) == std::string::npos) {
      if (rbuf.size() > MAX_HEAD) throw std::runtime_error("request head too long");
      co_await read_more();
    }
    // The head is parsed together with its last CRLF, and the blank line is removed from rbuf; any
    // bytes after it stay for the frame loop.
    const bool parsed = parse_head(std::string_view(rbuf).substr(0, head_end + 2), request);
    rbuf.erase(0, head_end + 4);
    auto key = request.header("Sec-WebSocket-Key");
    int status = 0;
    // A malformed head or a missing Sec-WebSocket-Key is refused with 400. Otherwise decide may
    // refuse with any nonzero status, and 0, or having no decide handler, accepts.
    if (!parsed || !key) {
      status = 400;
    } else if (server->handlers.decide) {
      status = server->handlers.decide(request);
    }
    if (status != 0) {
      {
        std::lock_guard lock(server->mu);
        server->refused.emplace_back(request, status);
      }
      // Written directly rather than queued, since no writer has been started on this connection
      // yet.
      co_await write_all("HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      if (tls) {
        error_code ignored;
        co_await tls->async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
      }
      close_socket();
      co_return;
    }
    auto handle_ptr = std::make_shared<WsServerConnection>(self);
    handle = handle_ptr;
    {
      std::lock_guard lock(server->mu);
      server->connections.push_back(handle_ptr);
    }
    if (server->handlers.on_open) server->handlers.on_open(handle_ptr);
    // The answer is written only now that the connection is listed: a client that has its
    // handshake done finds its connection on the server. What on_open sends is posted, so it
    // follows the answer in the writer's queue.
    enqueue("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            accept_key(*key) + "\r\n\r\n");

    // Fragmented messages collect here: a data frame without FIN sets partial_kind, and
    // continuation frames append until one carries FIN.
    std::optional<WsFrame::Kind> partial_kind;
    std::string partial;
    for (;;) {
      // A stalled connection reads nothing more, so client data backs up in the socket.
      co_await wait_unstalled();
      co_await fill(2);
      const auto b0 = static_cast<std::uint8_t>(rbuf[0]);
      const auto b1 = static_cast<std::uint8_t>(rbuf[1]);
      const bool fin = b0 & 0x80;
      const std::uint8_t opcode = b0 & 0x0f;
      const bool masked = b1 & 0x80;
      // Length field: 0 to 125 is literal, 126 means a 16-bit length follows, and 127 a 64-bit
      // one. For example, bytes 0x7E 0x01 0x00 give 256 with a 4-byte header.
      std::uint64_t len = b1 & 0x7f;
      std::size_t header = 2;
      if (len == 126) {
        co_await fill(4);
        len = (static_cast<std::uint8_t>(rbuf[2]) << 8) | static_cast<std::uint8_t>(rbuf[3]);
        header = 4;
      } else if (len == 127) {
        co_await fill(10);
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<std::uint8_t>(rbuf[i]);
        header = 10;
      }
      if (len > MAX_FRAME) throw std::runtime_error("frame too large");
      std::uint8_t mask[4] = {0, 0, 0, 0};
      // Client frames carry a 4-byte mask after the length; unmasked frames are also accepted.
      if (masked) {
        co_await fill(header + 4);
        for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(rbuf[header + i]);
        header += 4;
      }
      co_await fill(header + len);
      std::string payload = rbuf.substr(header, len);
      rbuf.erase(0, header + len);
      if (masked) {
        // Unmasks by XORing payload byte i with mask byte i mod 4.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      }
      // Checked again so that a stall set while a frame was arriving holds that frame before it is
      // recorded.
      co_await wait_unstalled();

      switch (opcode) {
        case 0x0:
          if (!partial_kind) throw std::runtime_error("continuation without a message");
          partial += payload;
          if (fin) {
            record(WsFrame{*partial_kind, std::move(partial), 0});
            partial.clear();
            partial_kind.reset();
          }
          break;
        case 0x1:
        case 0x2: {
          const auto kind = opcode == 0x1 ? WsFrame::Kind::Text : WsFrame::Kind::Binary;
          if (fin) {
            record(WsFrame{kind, std::move(payload), 0});
          } else {
            partial_kind = kind;
            partial = std::move(payload);
          }
          break;
        }
        // Pings are recorded and, unless disabled, answered with a pong carrying the same payload.
        case 0x9:
          record(WsFrame{WsFrame::Kind::Ping, payload, 0});
          if (answer_pings.load()) enqueue(WsTestServer::encode_frame(0xA, payload));
          break;
        case 0xA:
          record(WsFrame{WsFrame::Kind::Pong, std::move(payload), 0});
          break;
        case 0x8: {
          std::uint16_t code = 0;
          std::string reason;
          // A close payload is a big-endian code followed by reason text; an empty or one-byte
          // payload records code 0.
          if (payload.size() >= 2) {
            code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                              static_cast<std::uint8_t>(payload[1]));
            reason = payload.substr(2);
          }
          record(WsFrame{WsFrame::Kind::Close, reason, code});
          // Echoes only the code bytes, and only when the server has not already sent a close; the
          // reading loop then ends.
          if (!close_sent) {
            close_sent = true;
            enqueue(WsTestServer::encode_frame(0x8, payload.substr(0, 2)));
          }
          begin_closing();
          co_return;
        }
        default:
          throw std::runtime_error("unknown opcode");
      }
    }
  }
};

// --- WsServerConnection ----------------------------------------------------------------

WsServerConnection::WsServerConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::uint64_t WsServerConnection::id() const { return state_->id; }
const WsUpgradeRequest& WsServerConnection::request() const { return state_->request; }

std::vector<WsFrame> WsServerConnection::frames() const {
  std::lock_guard lock(state_->server->mu);
  return state_->frames;
}

bool WsServerConnection::closed() const {
  std::lock_guard lock(state_->server->mu);
  return state_->closed;
}

// Posted to the I/O thread, because outq and the writer flag are touched only there.
void WsServerConnection::send_raw(std::string bytes) {
  asio::post(state_->server->ioc, [s = state_, b = std::move(bytes)]() mutable { s->enqueue(std::move(b)); });
}
void WsServerConnection::send_text(std::string text) { send_raw(WsTestServer::encode_frame(0x1, text)); }
void WsServerConnection::send_binary(std::string bytes) { send_raw(WsTestServer::encode_frame(0x2, bytes)); }
void WsServerConnection::send_ping(std::string payload) { send_raw(WsTestServer::encode_frame(0x9, payload)); }
void WsServerConnection::send_pong(std::string payload) { send_raw(WsTestServer::encode_frame(0xA, payload)); }

// Sets close_sent, so the client's answering close is not echoed back again.
void WsServerConnection::send_close(std::uint16_t code, std::string reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload += reason;
  asio::post(state_->server->ioc, [s = state_, f = WsTestServer::encode_frame(0x8, payload)]() mutable {
    s->close_sent = true;
    s->enqueue(std::move(f));
  });
}

// Closes the socket without sending a close frame.
void WsServerConnection::drop() {
  asio::post(state_->server->ioc, [s = state_] { s->close_socket(); });
}

void WsServerConnection::set_answer_pings(bool answer) { state_->answer_pings = answer; }

// Unstalling also cancels the wait timer on the I/O thread, so the reader checks the flag again at
// once.
void WsServerConnection::set_stalled(bool stalled) {
  state_->stalled = stalled;
  if (!stalled) asio::post(state_->server->ioc, [s = state_] { s->stall_wake->cancel(); });
}

// --- WsTestServer ------------------------------------------------------------------------

namespace {

// Accept errors are skipped unless the acceptor has been closed, which ends the loop. Connection
// ids start at 1 and rise by one per accepted socket.
asio::awaitable<void> accept_loop(WsTestServer::Impl* impl) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await impl->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!impl->acceptor.is_open()) co_return;
      continue;
    }
    std::uint64_t id;
    {
      std::lock_guard lock(impl->mu);
      id = impl->next_id++;
    }
    auto state = std::make_shared<WsServerConnection::State>(impl, id, std::move(socket));
    impl->all_states.push_back(state);
    asio::co_spawn(impl->ioc, WsServerConnection::State::serve(state), asio::detached);
  }
}

}  // namespace

WsTestServer::WsTestServer(Options options) : WsTestServer(std::move(options), Handlers{}) {}

// With TLS and no certificate given, the test PKI's server certificate is used, so clients
// trusting SSL_CERT_FILE accept it. Port 0 binds any free port, which port() then reports.
WsTestServer::WsTestServer(Options options, Handlers handlers) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->handlers = std::move(handlers);
  if (impl_->options.tls) {
    if (impl_->options.cert.empty()) {
      const auto& pki = test_pki();
      impl_->options.cert = pki.server_cert;
      impl_->options.key = pki.server_key;
    }
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.cert.string());
    impl_->tls->use_private_key_file(impl_->options.key.string(), ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, accept_loop(impl_.get()), asio::detached);
  // The thread starts after the accept loop is spawned, so run() has pending work and does not
  // return at once.
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// Closing the acceptor, dropping connections and stopping the loop are all posted to the I/O
// thread. After the join, states still held elsewhere release their sockets and timers while ioc
// is still alive.
WsTestServer::~WsTestServer() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  drop_all();
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->ioc.stop(); });
  impl_->thread.join();
  for (const auto& weak : impl_->all_states) {
    if (auto state = weak.lock()) state->release_io();
  }
}

std::uint16_t WsTestServer::port() const { return impl_->port; }

std::string WsTestServer::base_url() const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<WsConnectionPtr> WsTestServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::vector<std::pair<WsUpgradeRequest, int>> WsTestServer::refused() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refused;
}

// Works on a snapshot of the list; each drop is posted and runs on the I/O thread.
void WsTestServer::drop_all() {
  for (const auto& c : connections()) c->drop();
}

// Checks condition every 2 ms until it holds or until the timeout, scaled by test_slowdown(), has
// passed; one last check at the deadline decides the result.
bool WsTestServer::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout * platform::timing::test_slowdown();
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Server frames are never masked. A payload under 126 bytes puts its length in the second byte; up
// to 65535 uses 126 plus 2 bytes, and anything larger uses 127 plus 8 big-endian bytes. A 300-byte
// payload gives 0x7E 0x01 0x2C; fin=false makes a fragment.
std::string WsTestServer::encode_frame(std::uint8_t opcode, std::string_view payload, bool fin) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0f)));
  const std::uint64_t len = payload.size();
  if (len < 126) {
    out.push_back(static_cast<char>(len));
  } else if (len <= 0xffff) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xff));
  }
  out.append(payload);
  return out;
}

}  // namespace velmora::fakes
