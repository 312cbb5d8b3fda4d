/*
 * Sends HTTP/1.1 requests over plain TCP or TLS, one fresh connection per request, and follows
 * redirects. HttpClient::send validates the request, then for each URL in a redirect chain parses
 * a Target, runs send_once on a new strand and rewrites the request for the next hop. send_once
 * resolves the host, tries each address, optionally adds TLS and hands the stream to exchange,
 * which writes the request and reads the answer through a Beast parser one read at a time. One
 * Deadline, built in send, spans all hops, and arm resets the socket timer from it before each
 * step.
 */
#include "platform/http_client.hpp"

#include <openssl/ssl.h>
#include <strings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <tuple>

#include "platform/name_lookup.hpp"
#include "platform/process.hpp"
#include "platform/tls.hpp"

namespace velmora::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// send follows this many redirects, so one chain makes at most 11 requests before it fails.
constexpr int MAX_REDIRECTS = 10;
// Cap on the answer's header section handed to the parser; a larger head fails the read.
constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;

struct Target {
  bool tls = false;
  std::string host;         // for resolving and TLS checks (IPv6 without brackets)
  std::string port;         // decimal
  std::string host_header;  // value of the Host header
  std::string resource;     // path and query
  std::string origin() const { return (tls ? "https://" : "http://") + host_header; }
};

Result<Target> parse_target(const boost::urls::url_view& u) {
  Target t;
  if (u.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return Error{"unsupported URL scheme '" + std::string(u.scheme()) + "'"};
  }
  if (!u.has_authority() || u.encoded_host().empty()) return Error{"URL without host"};
  if (u.host_type() == boost::urls::host_type::ipv6) {
    t.host = u.host_ipv6_address().to_string();
    t.host_header = "[" + t.host + "]";
  } else if (u.host_type() == boost::urls::host_type::ipvfuture) {
    return Error{"unsupported host address in URL"};
  } else {
    t.host = u.host();
    t.host_header = t.host;
  }
  const std::string default_port = t.tls ? "443" : "80";
  if (u.has_port() && !u.port().empty()) {
    t.port = std::to_string(u.port_number());
    if (u.port_number() == 0) return Error{"bad port in URL"};
    if (t.port != default_port) t.host_header += ":" + t.port;
  } else {
    t.port = default_port;
  }
  t.resource = std::string(u.encoded_target());
  if (t.resource.empty() || t.resource.front() != '/') t.resource.insert(0, "/");
  return t;
}

// ASCII case-insensitive equality, used for header names.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Deadline bookkeeping: a missing deadline means "wait for ever". With an inactivity limit, each
// step (look-up, connect, handshake, write, one read) must also end within `idle` of its start.
struct Deadline {
  std::optional<Clock::time_point> at;
  std::optional<Clock::duration> idle;
  // The latest instant the step starting now may end at.
  std::optional<Clock::time_point> for_next_step() const {
    // Example: a total deadline 30 s away with idle 5 s gives now + 5 s; once fewer than 5 s
    // remain, the total deadline wins. Without idle the total deadline alone applies, and with
    // neither there is no limit.
    if (!idle) return at;
    const auto by_idle = Clock::now() + *idle;
    return at ? std::min(*at, by_idle) : by_idle;
  }
  bool passed() const { return at && Clock::now() >= *at; }
};

// Arms the connection's timer for the next step.
void arm(beast::tcp_stream& stream, const Deadline& deadline) {
  if (auto until = deadline.for_next_step()) {
    stream.expires_at(*until);
  } else {
    stream.expires_never();
  }
}

// Reported as timed out when the stream timer fired or the overall deadline has passed, whatever
// error the cancelled operation produced.
Error failure(const Deadline& deadline, const std::string& what, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || deadline.passed()) return Error{what + ": timed out", true};
  return Error{what + ": " + ec.message()};
}

// The look-up gets the same per-step bound, and its own timed-out flag is carried into the error.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const Target& t, const Deadline& deadline) {
  auto found = co_await look_up(t.host, t.port, deadline.for_next_step());
  if (!found) co_return Error{"resolve " + t.host + ": " + found.error().message, found.error().timed_out};
  co_return std::move(found).value();
}

// The body is sent from the caller's request, not copied: a relayed upload can be large.
using OutgoingRequest = http::request<http::span_body<const char>>;

// An automatic Host is added only when the caller gave none, and the caller's headers follow as
// given. Content-Length is added for POST, PUT, PATCH or any non-empty body unless the caller set
// it or Transfer-Encoding, so an empty POST sends Content-Length: 0.
OutgoingRequest build_request(const Target& t, const HttpRequest& r) {
  OutgoingRequest req;
  req.method_string(r.method);
  req.target(t.resource);
  req.version(11);
  if (!find_header(r.headers, "Host")) req.insert("Host", t.host_header);
  for (const auto& h : r.headers) req.insert(h.name, h.value);
  const bool has_payload_method = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if ((!r.body.empty() || has_payload_method) && !find_header(r.headers, "Content-Length") &&
      !find_header(r.headers, "Transfer-Encoding")) {
    req.insert("Content-Length", std::to_string(r.body.size()));
  }
  // The span points into r.body, which must outlive the write in exchange.
  req.body() = {r.body.data(), r.body.size()};
  return req;
}

// A failed read of the answer's head, or of its body (`in_body`: the head had arrived).
Error read_failure(const Deadline& deadline, const Target& t, std::size_t max_body, const boost::system::error_code& ec,
                   bool in_body) {
  Error e = ec == http::error::body_limit
                ? Error{"answer from " + t.origin() + " larger than " + std::to_string(max_body) + " bytes"}
                : failure(deadline, (in_body ? "read answer body from " : "read answer from ") + t.origin(), ec);
  // An announced length over the limit is refused with the head, yet it is the body that failed.
  e.in_body = in_body || ec == http::error::body_limit;
  return e;
}

// Writes the request and reads the answer, one read at a time so that the inactivity limit is
// armed afresh before each.
template <typename Stream>
asio::awaitable<Result<HttpResponse>> exchange(Stream& stream, const Target& t, const HttpRequest& r,
                                               std::size_t max_body, const Deadline& deadline) {
  // The timer lives on the lowest layer, the TCP stream, also under TLS.
  auto& lowest = beast::get_lowest_layer(stream);
  auto req = build_request(t, r);
  arm(lowest, deadline);
  auto [wec, written] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) co_return failure(deadline, "send request to " + t.origin(), wec);

  // The buffer outlives each parser, so bytes read past an interim 1xx answer remain for the next
  // head.
  beast::flat_buffer buffer;
  for (;;) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(max_body);
    parser.header_limit(MAX_HEADER_BYTES);
    // A HEAD answer has no body even when it announces a length; skip tells the parser not to wait
    // for one.
    if (r.method == "HEAD") parser.skip(true);
    while (!parser.is_header_done()) {
      arm(lowest, deadline);
      auto [rec, read] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)read;
      if (rec) co_return read_failure(deadline, t, max_body, rec, false);
    }
    const int status = static_cast<int>(parser.get().result_int());
    // Counts every field of the finished head; too many fails the request before any body is read.
    if (r.max_header_fields) {
      const auto fields = static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end()));
      if (fields > *r.max_header_fields) {
        co_return Error{"answer from " + t.origin() + " has " + std::to_string(fields) + " header fields, more than " +
                        std::to_string(*r.max_header_fields)};
      }
    }
    const auto refused = [&t] { return Error{"answer body from " + t.origin() + " not taken", false, true}; };
    // before_body runs once the head is in and a body is still expected, receiving the announced
    // length if any; a false answer ends the request with the refused error.
    if (r.before_body && !parser.is_done()) {
      // Worked out before the co_await: g++ 12 evaluates both arms of a conditional that sits
      // inside a co_await expression.
      std::optional<std::uint64_t> length;
      if (const auto announced = parser.content_length()) length = *announced;
      if (!co_await r.before_body(length)) co_return refused();
    }
    std::optional<Error> body_error;
    while (!parser.is_done()) {
      arm(lowest, deadline);
      auto [rec, read] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)read;
      if (!rec) {
        // after_body_read sees the body size after each successful read and can stop the transfer
        // the same way.
        if (r.after_body_read && !co_await r.after_body_read(parser.get().body().size())) co_return refused();
        continue;
      }
      Error e = read_failure(deadline, t, max_body, rec, true);
      // With keep_head_on_body_error the status and headers are still returned, with the body read
      // so far and the error in body_error.
      if (!r.keep_head_on_body_error) co_return e;
      body_error = std::move(e);
      break;
    }
    // 1xx answers other than 101 are skipped and a fresh parser reads the next head; 101 is
    // returned like a final answer.
    if (status >= 100 && status < 200 && status != 101) continue;  // interim answers
    auto msg = parser.release();
    HttpResponse out;
    out.status = status;
    for (const auto& f : msg) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    out.body = std::move(msg.body());
    out.body_error = std::move(body_error);
    co_return out;
  }
}

// One request on a new connection, closed afterwards.
asio::awaitable<Result<HttpResponse>> send_once(const Target& t, const HttpRequest& r, std::size_t max_body,
                                                const Deadline& deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto endpoints = co_await resolve(t, deadline);
  if (!endpoints) co_return endpoints.error();

  // Each address in turn until one answers. The socket is opened here rather than by the
  // connect, so that it is close-on-exec from the start.
  beast::tcp_stream tcp_stream(ex);
  // Starts as host_not_found, so an empty address list still fails with an error.
  boost::system::error_code cec = asio::error::host_not_found;
  for (const auto& endpoint : *endpoints) {
    boost::system::error_code ignored;
    tcp_stream.socket().close(ignored);
    // An address whose protocol cannot be opened is skipped, leaving its error in cec for the
    // final report.
    if (tcp_stream.socket().open(endpoint.protocol(), cec); cec) continue;
    set_close_on_exec(tcp_stream.socket().native_handle());
    arm(tcp_stream, deadline);
    std::tie(cec) = co_await tcp_stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    // Success or a time-out ends the search; any other error moves on to the next address.
    if (!cec || cec == beast::error::timeout) break;
  }
  if (cec) co_return failure(deadline, "connect to " + t.host_header, cec);

  // Plain HTTP: after the exchange the socket is shut down and closed, whatever the result.
  if (!t.tls) {
    auto result = co_await exchange(tcp_stream, t, r, max_body, deadline);
    boost::system::error_code ignored;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_stream.close();
    co_return result;
  }

  // Errors from building the TLS context or preparing the connection are returned unchanged.
  auto ctx = tls::client_context();
  if (!ctx) co_return ctx.error();
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *ctx.value());
  if (auto prepared = tls::prepare_client_connection(stream.native_handle(), t.host, t.port); !prepared) {
    co_return prepared.error();
  }
  // The handshake is its own step, so the timer is armed afresh for it.
  arm(beast::get_lowest_layer(stream), deadline);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return failure(deadline, "TLS handshake with " + t.host_header, hec);
  auto result = co_await exchange(stream, t, r, max_body, deadline);
  // The whole answer has been read; no need to wait for the peer's close_notify.
  beast::get_lowest_layer(stream).close();
  co_return result;
}

// An HTTP token: one or more letters, digits or the listed punctuation; used for the method and
// header names.
bool is_token(std::string_view s) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && extra.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// Header text is written to the wire as given, so a line break in it would start another
// header (or the body): refuse such requests instead of sending them.
std::optional<Error> check_request(const HttpRequest& r) {
  if (!is_token(r.method)) return Error{"invalid HTTP method"};
  for (const auto& h : r.headers) {
    if (!is_token(h.name)) return Error{"invalid HTTP header name"};
    // The explicit length 3 keeps the NUL in the set; a plain literal would stop at it.
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error{"invalid value of HTTP header " + h.name};
    }
  }
  return std::nullopt;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Removes every header whose name matches any of names, ignoring case.
void erase_headers(HttpHeaders& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const HttpHeader& h) {
    for (auto n : names) {
      if (iequals(h.name, n)) return true;
    }
    return false;
  });
}

}  // namespace

// The first match wins; later duplicates are ignored.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

HttpClient::HttpClient() = default;
HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  Deadline deadline;
  // The request's own timeout overrides the client default; the deadline is fixed here and shared
  // by every redirect hop.
  if (auto timeout = request.timeout ? request.timeout : options_.timeout) deadline.at = Clock::now() + *timeout;
  if (request.idle_timeout) deadline.idle = std::chrono::duration_cast<Clock::duration>(*request.idle_timeout);

  if (auto bad = check_request(request)) co_return *bad;
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) co_return Error{"invalid URL: " + parsed.error().message()};
  boost::urls::url current = *parsed;
  for (int redirects = 0;; ++redirects) {
    auto target = parse_target(current);
    if (!target) co_return target.error();
    // Each connection runs on a strand of its own: the stream's time-out timer and its I/O
    // completions must not run at once on a multi-threaded executor.
    auto ex = co_await asio::this_coro::executor;
    auto outcome = co_await asio::co_spawn(
        asio::make_strand(ex),
        [&]() -> asio::awaitable<std::optional<Result<HttpResponse>>> {
          co_return co_await send_once(*target, request, options_.max_body_bytes, deadline);
        },
        asio::use_awaitable);
    Result<HttpResponse> response = std::move(*outcome);
    // Errors, non-redirect answers, redirects when following is off, and redirects without
    // Location are returned as they are.
    if (!response || !request.follow_redirects || !is_redirect(response->status)) co_return response;
    auto location = response->header("Location");
    if (!location) co_return response;
    // Checked only for a redirect answer: with redirects at 10, ten have already been followed, so
    // the eleventh fails.
    if (redirects == MAX_REDIRECTS) co_return Error{"too many redirects from " + target->origin()};

    // A relative Location is resolved against the current URL, and the fragment is dropped before
    // the next request.
    auto reference = boost::urls::parse_uri_reference(*location);
    if (!reference) co_return Error{"bad redirect location from " + target->origin()};
    boost::urls::url next;
    if (auto resolved = boost::urls::resolve(current, *reference, next); !resolved) {
      co_return Error{"bad redirect location from " + target->origin()};
    }
    next.remove_fragment();
    auto next_target = parse_target(next);
    if (!next_target) co_return next_target.error();
    // Moving from https to http is refused; the reverse is followed.
    if (target->tls && !next_target->tls) co_return Error{"redirect from https to http refused"};
    // Origins compare scheme plus the Host value, port included; on any change Host, credentials
    // and cookies are dropped so they do not reach the new origin.
    if (next_target->origin() != target->origin()) {
      erase_headers(request.headers, {"Host", "Authorization", "Proxy-Authorization", "Cookie"});
    }
    const int status = response->status;
    // 303 turns any method except HEAD into GET, and 301 or 302 do so for methods other than GET
    // and HEAD; in both cases the body and its headers go. 307 and 308 keep the method and body.
    if (status == 303 || ((status == 301 || status == 302) && request.method != "GET" && request.method != "HEAD")) {
      if (request.method != "HEAD") request.method = "GET";
      request.body.clear();
      erase_headers(request.headers, {"Content-Type", "Content-Length", "Transfer-Encoding"});
    }
    current = std::move(next);
  }
}

}  // namespace velmora::platform
