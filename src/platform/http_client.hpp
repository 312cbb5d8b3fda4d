// HTTP/1.1 client over plain TCP or TLS, for the cloud REST calls, registries and the
// request relay. One request per connection; nothing is pooled or cached between calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace velmora::platform {

struct HttpHeader {
  std::string name{};
  std::string value{};
  bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// First value of a header, names compared without regard to case.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  // Absolute "http://" or "https://" address, with path and query.
  std::string url;
  // Sent in exactly this order and spelling. The client adds only:
  //  - "Host" (first, before these), unless a Host header is given;
  //  - "Content-Length" (last), unless given or Transfer-Encoding is given, when the body is
  //    not empty or the method is POST, PUT or PATCH (so an empty POST carries "Content-Length: 0").
  // Nothing else (no User-Agent, Accept-Encoding or Connection) is added. A name that is not
  // an HTTP token, or a value holding CR, LF or NUL, fails the request before it is sent.
  HttpHeaders headers{};
  std::string body{};
  // Covers resolve, connect, TLS handshake, write and read of the whole exchange, redirects
  // included. Unset: the client's default.
  std::optional<std::chrono::nanoseconds> timeout{};
  // Follows 301, 302, 303, 307 and 308 up to 10 times. 303, and 301/302 of a request other
  // than GET or HEAD, continue as GET without body (dropping Content-Type/Content-Length);
  // 307/308 repeat the request. A redirect to another scheme, host or port drops
  // Host, Authorization, Proxy-Authorization and Cookie. A redirect from https to http is refused.
  bool follow_redirects = true;
  // Inactivity limit: the request fails (Error::timed_out) when no progress is made for this
  // long, however long the whole exchange takes. Name look-up, connect, TLS handshake and the
  // request's write are each bounded by it, and so is every wait for more bytes of the answer.
  // Unset: none (the time-out above still applies).
  std::optional<std::chrono::nanoseconds> idle_timeout{};
  // When set, an answer whose head arrived but whose body could not be read in full is given
  // back with its status and headers and the failure in HttpResponse::body_error, instead of
  // failing the request; callers that check the status before the body report the two apart.
  bool keep_head_on_body_error = false;
  // When set, awaited once the final answer's head has arrived and before its body is read,
  // with the body's announced length (unset when the body comes in chunks or runs until the
  // connection closes); not called for an answer without a body. A caller can wait here for
  // room before it takes in a large body. False stops there: the request fails (Error::in_body).
  std::function<boost::asio::awaitable<bool>(std::optional<std::uint64_t> length)> before_body{};
  // When set, awaited after each read of the final answer's body with the body bytes received
  // so far, so that a caller can take room as the body comes in. False stops the reading: the
  // request fails (Error::in_body).
  std::function<boost::asio::awaitable<bool>(std::uint64_t received)> after_body_read{};
  // When set, an answer whose head has more header fields fails the request before its body is
  // read.
  std::optional<std::size_t> max_header_fields{};
};

struct HttpResponse {
  int status = 0;
  // As received: order and spelling kept.
  HttpHeaders headers{};
  std::string body{};
  // Only with HttpRequest::keep_head_on_body_error: why the body could not be read in full
  // (`body` then holds what arrived).
  std::optional<Error> body_error{};

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct HttpClientOptions {
  // Default time-out of each request (see HttpRequest::timeout). Unset: no time-out.
  std::optional<std::chrono::nanoseconds> timeout{};
  // Larger answer bodies fail the request instead of exhausting memory.
  std::size_t max_body_bytes = 256u * 1024u * 1024u;
};

// Cheap to copy; copies share the TLS settings. TLS peers are always verified against the
// system trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured) and the host name of the URL.
class HttpClient {
 public:
  HttpClient();
  explicit HttpClient(HttpClientOptions options);

  // Pass a named request (`co_await client.send(std::move(request))`): g++ 12 destroys an
  // aggregate temporary built inside a co_await expression twice, so
  // `co_await client.send({.url = ...})` corrupts the heap.
  //
  // Runs on the caller's executor. Fails (Error) when no whole HTTP answer was received: bad
  // URL, resolve, connect, TLS or I/O error, body too large, too many redirects;
  // Error::timed_out is set when the time-out ran out, Error::in_body when the answer's head
  // had arrived and its body could not be read. Any status code, 4xx and 5xx included, is an
  // answer.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace velmora::platform
