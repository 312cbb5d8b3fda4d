#include "tests/fakes/fake_cloud.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/timing.hpp"
#include "tests/fakes/test_pki.hpp"

namespace velmora::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;

// Only status, Content-Type and body are set; the delay stays at zero and never_answer stays
// false.
CloudAnswer CloudAnswer::json(std::string body, int status) {
  CloudAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

// find gives npos when there is no '?', and substr then keeps the whole target. For example,
// "/a?b=1" gives "/a".
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

struct FakeCloud::Impl {
  struct Route {
    std::optional<CloudAnswer> standing;
    // Consumed front first, one per matching request, before the standing answer is used.
    std::deque<CloudAnswer> once;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Keyed by (method, path string as given to set_answer or push_answer).
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<RecordedRequest> requests;
  std::optional<std::filesystem::path> record_file;

  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::uint16_t port = 0;
  std::set<std::shared_ptr<Stream>> open;  // touched on the io thread only
  // Declared last: destroyed first, taking the pending connection coroutines with it.
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  // First tries the exact target, then the target without its query. GET "/x?a=1" checks
  // ("GET","/x?a=1") and then ("GET","/x"). A key whose once queue is empty and that has no
  // standing answer falls through to the next key; when nothing matches, the answer is 404 with an
  // empty body.
  CloudAnswer answer_for(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    for (const auto& key : {std::make_pair(r.method, r.target), std::make_pair(r.method, r.path())}) {
      auto it = routes.find(key);
      if (it == routes.end()) continue;
      if (!it->second.once.empty()) {
        CloudAnswer a = std::move(it->second.once.front());
        it->second.once.pop_front();
        return a;
      }
      if (it->second.standing) return *it->second.standing;
    }
    CloudAnswer not_found;
    not_found.status = 404;
    return not_found;
  }

  // Runs before the answer is chosen, so the request is visible even when the answer is delayed or
  // never sent. The file is reopened in append mode for each request, and compact dump(-1) keeps
  // each entry on one line.
  void record(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    requests.push_back(r);
    if (record_file) {
      nlohmann::json headers = nlohmann::json::array();
      for (const auto& h : r.headers) headers.push_back({h.name, h.value});
      nlohmann::json line = {{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}};
      std::ofstream out(*record_file, std::ios::app);
      // The replace handler substitutes invalid UTF-8 in headers or body instead of throwing.
      out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    // Wakes every wait_for_requests caller so it can recount the matches.
    changed.notify_all();
  }

  asio::awaitable<void> serve(std::shared_ptr<Stream> stream) {
    // A failed handshake ends the coroutine; its completion handler then closes the socket.
    auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      // A fresh parser is needed for each message; the buffer persists across iterations because
      // it may already hold bytes of the next request.
      http::request_parser<http::string_body> parser;
      parser.body_limit(512u * 1024u * 1024u);
      // Limits of 512 MiB for the body and 1 MiB for the header, well above what tests send.
      parser.header_limit(1024u * 1024u);
      auto [rec, n] = co_await http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (rec) co_return;
      auto req = parser.release();
      RecordedRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      r.body = std::move(req.body());
      // Read from OpenSSL after the handshake: 1 means an earlier session was resumed.
      r.tls_resumed = SSL_session_reused(stream->native_handle()) == 1;
      record(r);

      CloudAnswer answer = answer_for(r);
      if (answer.never_answer) {
        // Stay silent until the client goes away or the connection is dropped.
        char sink[512];
        // Reads on the TCP layer below TLS and discards the bytes; the loop ends when the peer
        // closes or close_connections closes the socket.
        for (;;) {
          auto [ec, got] =
              co_await stream->next_layer().async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
          (void)got;
          if (ec) co_return;
        }
      }
      if (answer.delay.count() > 0) {
        asio::steady_timer timer(ioc, answer.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      http::response<http::string_body> res;
      res.result(static_cast<unsigned>(answer.status));
      res.version(11);
      for (const auto& h : answer.headers) res.insert(h.name, h.value);
      // A scripted Content-Length is sent as given, even when it differs from the body size.
      if (!platform::find_header(answer.headers, "Content-Length")) {
        res.insert("Content-Length", std::to_string(answer.body.size()));
      }
      res.body() = std::move(answer.body);
      auto [wec, w] = co_await http::async_write(*stream, res, asio::as_tuple(asio::use_awaitable));
      (void)w;
      // Leaves the loop on a write error or when the request did not ask for keep-alive; the
      // socket is then shut down both ways, with errors ignored.
      if (wec || !req.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream->next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Other accept errors are skipped and the loop accepts again; only cancellation or a
        // closed acceptor ends it.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      auto stream = std::make_shared<Stream>(beast::tcp_stream(std::move(socket)), tls);
      // Streams are kept here so close_connections can reach them. The completion handler runs on
      // the io thread and removes the stream whether serve returns or throws.
      open.insert(stream);
      asio::co_spawn(ioc, serve(stream), [this, stream](std::exception_ptr) {
        open.erase(stream);
        beast::get_lowest_layer(*stream).close();
      });
    }
  }
};

FakeCloud::FakeCloud() : FakeCloud(0, {}, {}) {}

FakeCloud::FakeCloud(std::uint16_t port, std::filesystem::path cert, std::filesystem::path key)
    : impl_(std::make_shared<Impl>()) {
  // With either path empty, both the certificate and the key come from the test PKI.
  if (cert.empty() || key.empty()) {
    const TestPki& pki = test_pki();
    cert = pki.server_cert;
    key = pki.server_key;
  }
  // These calls throw on an unreadable file or a bad key, so construction fails before anything
  // listens.
  impl_->tls.use_certificate_chain_file(cert.string());
  impl_->tls.use_private_key_file(key.string(), asio::ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  // Opens, binds and listens at once; with port 0 the system picks the port, and local_endpoint
  // reads it back.
  impl_->acceptor.emplace(impl_->ioc, endpoint);
  impl_->port = impl_->acceptor->local_endpoint().port();
  // Spawned before the thread starts, so run() has work and does not return at once.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeCloud::~FakeCloud() {
  // Stopping and then joining ensures no handler runs while the open set and acceptor are released
  // below.
  impl_->ioc.stop();
  impl_->thread.join();
  // The streams must go while the io_context's services still exist; the connection
  // coroutines still holding them go with the io_context.
  impl_->open.clear();
  impl_->acceptor.reset();
}

std::uint16_t FakeCloud::port() const { return impl_->port; }

std::string FakeCloud::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

// A path containing '?' only ever matches a request with that exact target, because answer_for
// tries the full target first.
void FakeCloud::set_answer(const std::string& method, const std::string& path, CloudAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}].standing = std::move(answer);
}

void FakeCloud::push_answer(const std::string& method, const std::string& path, CloudAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}].once.push_back(std::move(answer));
}

// Drops standing answers and any unused one-time answers alike.
void FakeCloud::clear_answers() {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.clear();
}

std::vector<RecordedRequest> FakeCloud::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

namespace {
// An empty method matches any method and an empty path any path. "/a" matches target "/a?x=1", but
// "/a?x=1" does not match "/a?x=2".
bool matches(const RecordedRequest& r, const std::string& method, const std::string& path) {
  if (!method.empty() && r.method != method) return false;
  if (path.empty()) return true;
  return path.find('?') == std::string::npos ? r.path() == path : r.target == path;
}
}  // namespace

std::vector<RecordedRequest> FakeCloud::requests_to(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (matches(r, method, path)) out.push_back(r);
  }
  return out;
}

void FakeCloud::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

// The predicate is rechecked on every notify and once more at the deadline; a count of 0 returns
// true immediately.
bool FakeCloud::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout, const std::string& method,
                                  const std::string& path) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout * platform::timing::test_slowdown(), [&] {
    std::size_t n = 0;
    for (const auto& r : impl_->requests) n += matches(r, method, path) ? 1 : 0;
    return n >= count;
  });
}

void FakeCloud::record_to_file(std::filesystem::path file) {
  std::lock_guard lock(impl_->mutex);
  impl_->record_file = std::move(file);
}

// The open set is only touched on the io thread, so closing runs there and this call blocks until
// it has finished. Pending reads then fail, which ends the connections, silent ones included.
void FakeCloud::close_connections() {
  std::promise<void> done;
  asio::post(impl_->ioc, [impl = impl_.get(), &done] {
    for (const auto& s : impl->open) beast::get_lowest_layer(*s).close();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace velmora::fakes
