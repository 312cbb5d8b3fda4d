// Our client of the Docker Engine API, spoken over the engine's local Unix socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace velmora::platform {

namespace unix_http {
class BodyStream;
}

// The failure of an engine operation.
struct DockerError {
  enum class Kind {
    Server,    // the engine answered with an error status
    Stream,    // an error item in a progress stream
    Io,        // connect, read or write failed, or a reply could not be read
    Encoding,  // a text could not be encoded
    Json,      // a reply's JSON did not have the expected form
  };
  Kind kind = Kind::Io;
  std::uint16_t status_code = 0;  // Server only
  std::string message;
  std::string io_kind;  // Io only: for example "invalid data"
  bool timed_out = false;

  static DockerError server(std::uint16_t status, std::string message);
  static DockerError stream(std::string message);
  static DockerError io(std::string kind, std::string message, bool timed_out = false);
  static DockerError encoding(std::string message);
  static DockerError json(std::string message);

  // The text shown in log lines.
  std::string display() const;
  // The detailed form, naming the kind and its fields.
  std::string debug() const;
};

template <typename T>
class [[nodiscard]] DockerResult {
 public:
  DockerResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}            // NOLINT
  DockerResult(DockerError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const DockerError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, DockerError> v_;
};
using DockerStatus = DockerResult<Unit>;

// One entry of the container list, with the fields the agent reads; `raw` keeps the rest.
struct ContainerSummary {
  std::string id;
  std::optional<std::vector<std::string>> names;
  std::string image;
  std::optional<std::string> state;
  std::optional<std::string> status;
  std::optional<std::int64_t> created;
  nlohmann::json raw;
};

struct ContainerInspect {
  std::string id;
  std::string name;
  bool running = false;
  std::string status;
  // State.StartedAt: changes each time the engine starts the container, restarts included.
  std::string started_at;
  nlohmann::json raw;
};

struct ContainerCreated {
  std::string id;
  std::vector<std::string> warnings;
};

struct RemoveContainerOptions {
  bool v = false;
  bool force = false;
  bool link = false;
};

struct LogOptions {
  bool follow = false;
  bool stdout_ = true;
  bool stderr_ = true;
  std::int64_t since = 0;
  std::int64_t until = 0;
  bool timestamps = false;
  std::string tail = "all";
};

// One item of a container's log: the bytes of one frame of the engine's multiplexed stream,
// or one line of a terminal (raw) stream.
struct LogOutput {
  enum class Source { StdIn, StdOut, StdErr, Console };
  Source source = Source::StdOut;
  std::string text;
  bool operator==(const LogOutput&) const = default;
};

// Splits the engine's log body into items. Multiplexed streams carry 8-byte frame headers
// (stream type, three zero bytes, big-endian length); terminal streams are plain bytes, cut
// at line ends.
class LogDecoder {
 public:
  explicit LogDecoder(bool multiplexed) : multiplexed_(multiplexed) {}
  // Appends bytes; fails on a frame header with an unknown stream type.
  Status feed(std::string_view bytes);
  std::optional<LogOutput> pop();
  // At the end of the body: the rest of a terminal stream's last line, or an error when a
  // multiplexed frame was cut short.
  Result<std::optional<LogOutput>> finish();

 private:
  bool multiplexed_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::vector<LogOutput> ready_;
  std::size_t ready_offset_ = 0;
};

// A followed container log. Dropping it closes the connection.
class LogStream {
 public:
  struct Event {
    enum class Kind { Output, End, Error, TimedOut };
    Kind kind = Kind::End;
    LogOutput output;
    DockerError error;
  };
  LogStream(std::unique_ptr<unix_http::BodyStream> body, bool multiplexed);
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  // The next item, End when the log ended, Error when it failed (then End for ever).
  boost::asio::awaitable<Event> next();
  // As next(), but TimedOut when nothing arrived within `wait`; nothing is lost by that.
  boost::asio::awaitable<Event> next_within(std::chrono::nanoseconds wait);

 private:
  boost::asio::awaitable<Event> next_impl(std::optional<std::chrono::nanoseconds> wait);
  std::unique_ptr<unix_http::BodyStream> body_;
  LogDecoder decoder_;
  bool done_ = false;
};

class DockerEngine {
 public:
  static constexpr std::string_view kApiVersion = "1.53";
  static constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";

  // The socket named by DOCKER_HOST when it is set and begins with "unix://", otherwise
  // "/var/run/docker.sock".
  static std::string local_socket_path();

  static constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(120);
  static constexpr std::chrono::nanoseconds kDefaultPullIdleTimeout = std::chrono::minutes(10);

  // A client with the local defaults: the socket above and the request time-out (120 s unless
  // told otherwise). Fails when the socket path does not exist.
  //
  // `timeout` bounds every request; for a pull, `pull_idle_timeout` takes its place: the engine
  // reports a layer's progress only every few hundred KiB, so on a slow link minutes may pass
  // between two items of a pull that is well under way.
  static DockerResult<DockerEngine> connect_with_local_defaults(
      std::chrono::nanoseconds timeout = kDefaultTimeout,
      std::chrono::nanoseconds pull_idle_timeout = kDefaultPullIdleTimeout);
  static DockerResult<DockerEngine> connect_with_socket(
      std::string socket_path, std::chrono::nanoseconds timeout,
      std::chrono::nanoseconds pull_idle_timeout = kDefaultPullIdleTimeout);

  const std::string& socket_path() const { return state_->socket_path; }

  // The API version in use: 1.53, or the engine's own maximum when GET /_ping reports an older
  // one (asked once, on the first request).
  boost::asio::awaitable<std::string> api_version();

  boost::asio::awaitable<DockerResult<std::vector<ContainerSummary>>> list_containers(bool all);
  boost::asio::awaitable<DockerResult<ContainerInspect>> inspect_container(std::string name);
  // `body` is the creation request's JSON body (Image, Env, Cmd, Labels, HostConfig...).
  boost::asio::awaitable<DockerResult<ContainerCreated>> create_container(std::string name, nlohmann::json body);
  boost::asio::awaitable<DockerStatus> start_container(std::string name);
  boost::asio::awaitable<DockerStatus> stop_container(std::string name);
  boost::asio::awaitable<DockerStatus> remove_container(std::string name, RemoveContainerOptions options);
  // Pulls an image and drains its progress stream item by item; an error item fails the pull.
  // `registry_auth` is the encoded X-Registry-Auth value, when any. Fails (timed out) when the
  // engine sends nothing for the pull's idle limit.
  boost::asio::awaitable<DockerStatus> create_image(std::string from_image, std::string platform,
                                                    std::optional<std::string> registry_auth);
  boost::asio::awaitable<DockerResult<std::unique_ptr<LogStream>>> logs(std::string name, LogOptions options);

 private:
  struct State {
    std::string socket_path;
    std::chrono::nanoseconds timeout{};
    std::chrono::nanoseconds pull_idle_timeout{};
    std::mutex version_mutex;
    std::optional<std::string> version;
  };
  explicit DockerEngine(std::shared_ptr<State> s) : state_(std::move(s)) {}
  boost::asio::awaitable<DockerResult<std::string>> request(
      std::string method, std::string path_and_query, std::string body = {},
      std::vector<std::pair<std::string, std::string>> headers = {});
  std::shared_ptr<State> state_;
};

// Reads the engine's "message" out of an error body; the body itself when it has none.
std::string docker_error_message(std::string_view body);

// Compares dotted API versions numerically ("1.41" < "1.53"); true when a is older than b.
bool api_version_older(std::string_view a, std::string_view b);

}  // namespace velmora::platform
