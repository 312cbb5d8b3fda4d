// HTTP/1.1 over a Unix stream socket (the Docker engine's local socket): one request per
// connection, either read whole or followed as a stream of body pieces.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace velmora::platform::unix_http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// First value of a header, names compared without regard to case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  // Path and query, for example "/v1.41/containers/json?all=true".
  std::string target;
  // Sent as given. "Host: docker" is added unless a Host header is given, and
  // "Content-Length" when the body is not empty or the method is POST or PUT.
  Headers headers;
  std::string body;
};

struct Response {
  unsigned status = 0;
  Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct Options {
  std::string socket_path;
  // For send(): the whole exchange. For open_stream(): connect, write and the reply's head,
  // and, when body_reads_time_out is set, each wait for the next piece of the body.
  std::optional<std::chrono::nanoseconds> timeout;
  bool body_reads_time_out = true;
  // Larger bodies fail send() instead of exhausting memory.
  std::size_t max_body_bytes = 64u * 1024u * 1024u;
};

// Fails (Error) when no complete answer arrived: connect, write or read error, malformed
// reply, body too large; Error::timed_out is set when the time-out ran out. Every status code
// is an answer.
boost::asio::awaitable<Result<Response>> send(Options options, Request request);

struct StreamEvent {
  enum class Kind { Data, End, Error, TimedOut };
  Kind kind = Kind::End;
  // Data: the next bytes of the (de-chunked) body. Error: what went wrong.
  std::string data;
  bool timed_out = false;
};

// The body of one answer, read by a pump of its own into a small queue so that a caller can
// wait for the next piece with a deadline without ever cancelling a read on the socket.
// Dropping the stream closes the connection.
class BodyStream {
 public:
  struct State;
  explicit BodyStream(std::shared_ptr<State> state);
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  unsigned status() const;
  const Headers& headers() const;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers(), name); }

  // The next event; after End or Error every further call gives End again.
  boost::asio::awaitable<StreamEvent> next();
  // As next(), but gives TimedOut when nothing arrived within `wait` (nothing is lost).
  boost::asio::awaitable<StreamEvent> next_within(std::chrono::nanoseconds wait);

 private:
  std::shared_ptr<State> state_;
  bool finished_ = false;
};

// Sends the request and reads the reply's head; the body then comes through the stream.
boost::asio::awaitable<Result<std::unique_ptr<BodyStream>>> open_stream(Options options, Request request);

// Writes raw bytes on a new connection and reads until the peer closes it, keeping every byte
// (no HTTP parsing). The time-out covers connect and write, and then each wait for more bytes,
// so a long exchange that keeps moving is not cut. Fails on connect, write or read errors, on
// the time-out, and when more than max_body_bytes arrive.
boost::asio::awaitable<Result<std::string>> exchange_raw(Options options, std::string bytes);

}  // namespace velmora::platform::unix_http
