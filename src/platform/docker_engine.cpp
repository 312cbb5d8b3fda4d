/*
 * Implements the Docker Engine client over the engine's Unix socket. Each call builds a path under
 * /v<version>, sends it through unix_http, and turns a non-2xx reply into DockerError::server
 * carrying the engine's message. The version comes from api_version(), which pings once and caches
 * a successful answer in the shared State, so every copy of a DockerEngine sees the same value.
 * Pulls and logs open a streamed body instead: create_image drains newline-separated JSON progress
 * items and fails on the first error item, while logs wraps the body in a LogStream whose
 * LogDecoder cuts it into frames or lines. Transport failures from unix_http become Io errors of
 * kind "other".
 */
#include "platform/docker_engine.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "platform/json_record.hpp"
#include "platform/unix_http.hpp"

// GCC 12 wrongly reports the coroutine frame's own operator delete as mismatched.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::platform {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// Two uses in this file: appending to a kept error body stops once it reaches this size, so it can
// overshoot by one chunk, and create_image fails when an unfinished progress line grows past it.
constexpr std::size_t kMaxProgressLine = 1024 * 1024;

// Percent-encodes every byte but the unreserved ones; for path segments and query values.
std::string encode_component(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is taken as unsigned so that c >> 4 stays in 0..15 for bytes above 0x7F. For example,
  // byte 0xC3 gives "%C3".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Each escaped byte becomes '%' plus two upper-case hex digits: a space gives "%20" and '/'
      // gives "%2F", so a '/' in a name stays inside one path segment.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// Query parameters here take the literal words true and false.
const char* bool_text(bool b) { return b ? "true" : "false"; }

// Uses the JSON dumper to quote and escape the text, so a"b becomes "a\"b". debug() relies on this
// to keep quotes and newlines on one line.
std::string json_quoted(std::string_view s) { return Json(std::string(s)).dump(); }

std::string trim(std::string_view s) {
  // A string made only of whitespace gives an empty result. For "  ok\n", b=2 and e=3, so the
  // result is substr(2, 2), which is "ok".
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The error message of one progress item, if it is an error item.
std::optional<std::string> progress_error(const Json& item) {
  // A non-object item counts as no error. When both fields are present, errorDetail.message takes
  // precedence over the plain "error" string.
  if (!item.is_object()) return std::nullopt;
  auto detail = item.find("errorDetail");
  if (detail != item.end() && detail->is_object()) {
    auto m = detail->find("message");
    if (m != detail->end() && m->is_string()) return m->get<std::string>();
  }
  auto e = item.find("error");
  if (e != item.end() && e->is_string()) return e->get<std::string>();
  return std::nullopt;
}

// Every unix_http failure maps to an Io error of kind "other" and keeps whether it timed out.
DockerError from_http_error(const Error& e) { return DockerError::io("other", e.message, e.timed_out); }

}  // namespace

// --- DockerError -----------------------------------------------------------------------------

DockerError DockerError::server(std::uint16_t status, std::string message) {
  // Each factory sets only the kind and the fields that kind uses. The other fields keep their
  // defaults: status 0, empty io_kind, not timed out.
  DockerError e;
  e.kind = Kind::Server;
  e.status_code = status;
  e.message = std::move(message);
  return e;
}
DockerError DockerError::stream(std::string message) {
  DockerError e;
  e.kind = Kind::Stream;
  e.message = std::move(message);
  return e;
}
DockerError DockerError::io(std::string kind, std::string message, bool timed_out) {
  DockerError e;
  e.kind = Kind::Io;
  e.io_kind = std::move(kind);
  e.message = std::move(message);
  e.timed_out = timed_out;
  return e;
}
DockerError DockerError::encoding(std::string message) {
  DockerError e;
  e.kind = Kind::Encoding;
  e.message = std::move(message);
  return e;
}
DockerError DockerError::json(std::string message) {
  DockerError e;
  e.kind = Kind::Json;
  e.message = std::move(message);
  return e;
}

// An Io error shows its bare message unless it timed out. A Server error 404 with message "no such
// container" reads "Docker responded with status code 404: no such container".
std::string DockerError::display() const {
  switch (kind) {
    case Kind::Server:
      return fmt::format("Docker responded with status code {}: {}", status_code, message);
    case Kind::Stream:
      return fmt::format("Docker stream error: {}", message);
    case Kind::Io:
      return timed_out ? fmt::format("Timeout error: {}", message) : message;
    case Kind::Encoding:
      return fmt::format("Encoding error: {}", message);
    case Kind::Json:
      return fmt::format("JSON error: {}", message);
  }
  // This line is reached only for a Kind value outside the listed enumerators.
  return message;
}

// Strings are JSON-quoted so that embedded quotes or newlines cannot break the line. The doubled
// braces are fmt's escape for literal { and }.
std::string DockerError::debug() const {
  switch (kind) {
    case Kind::Server:
      return fmt::format("DockerResponseServerError {{ status_code: {}, message: {} }}", status_code,
                         json_quoted(message));
    case Kind::Stream:
      return fmt::format("DockerStreamError {{ error: {} }}", json_quoted(message));
    case Kind::Io:
      return fmt::format("IOError {{ kind: {}, message: {} }}", json_quoted(io_kind), json_quoted(message));
    case Kind::Encoding:
      return fmt::format("EncodingError {{ message: {} }}", json_quoted(message));
    case Kind::Json:
      return fmt::format("JsonError {{ message: {} }}", json_quoted(message));
  }
  return message;
}

std::string docker_error_message(std::string_view body) {
  // A JSON object with a string "message" yields that string. Anything else, invalid JSON
  // included, yields the trimmed body, so "page not found\n" gives "page not found".
  auto parsed = json::parse_value(body);
  if (parsed && parsed->is_object()) {
    auto m = parsed->find("message");
    if (m != parsed->end() && m->is_string()) return m->get<std::string>();
  }
  return trim(body);
}

bool api_version_older(std::string_view a, std::string_view b) {
  // Splits at the dots into numbers. A non-digit, or a part above 1000000, yields an empty list,
  // and that makes the comparison return false. An empty part counts as 0: "1." gives {1,0} and ""
  // gives {0}.
  auto parts = [](std::string_view v) {
    std::vector<long> out;
    std::size_t i = 0;
    // The condition is <= so the part after the last dot is read too; i passes size() only after
    // that part.
    while (i <= v.size()) {
      auto dot = v.find('.', i);
      if (dot == std::string_view::npos) dot = v.size();
      long n = 0;
      for (std::size_t k = i; k < dot; ++k) {
        if (v[k] < '0' || v[k] > '9') return std::vector<long>{};
        n = n * 10 + (v[k] - '0');
        // The bound is checked after every digit, so n never gets near long's range.
        if (n > 1000000) return std::vector<long>{};
      }
      out.push_back(n);
      i = dot + 1;
    }
    return out;
  };
  auto pa = parts(a);
  auto pb = parts(b);
  if (pa.empty() || pb.empty()) return false;
  // std::vector's < compares part by part. "1.5" ({1,5}) is older than "1.41" ({1,41}), and a
  // version that is a prefix of the other, such as {1,53} against {1,53,0}, counts as older.
  return pa < pb;
}

// --- LogDecoder ------------------------------------------------------------------------------

Status LogDecoder::feed(std::string_view bytes) {
  // Compacts lazily: the consumed prefix is erased only once it makes up at least half the buffer,
  // rather than on every feed.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
  // Terminal streams: each complete line, newline included, becomes one Console item. A trailing
  // partial line stays buffered for a later feed() or for finish().
  if (!multiplexed_) {
    for (;;) {
      auto nl = buffer_.find('\n', offset_);
      if (nl == std::string::npos) break;
      ready_.push_back(LogOutput{LogOutput::Source::Console, buffer_.substr(offset_, nl + 1 - offset_)});
      offset_ = nl + 1;
    }
    return ok_status();
  }
  // A frame is taken only when its 8-byte header and all len payload bytes are present. Otherwise
  // it stays buffered at offset_ until later feeds complete it.
  while (buffer_.size() - offset_ >= 8) {
    const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
    LogOutput::Source source;
    // Only byte 0, the stream type, is checked here; bytes 1 to 3 are skipped.
    switch (h[0]) {
      case 0:
        source = LogOutput::Source::StdIn;
        break;
      case 1:
        source = LogOutput::Source::StdOut;
        break;
      case 2:
        source = LogOutput::Source::StdErr;
        break;
      default:
        // offset_ stays at the bad header. Frames decoded before it remain queued for pop().
        return Error{fmt::format("invalid log frame: unknown stream type {}", h[0])};
    }
    // The length is read big-endian from bytes 4 to 7. A header 01 00 00 00 00 00 00 05 is a
    // 5-byte StdOut frame, so the next header starts 13 bytes later.
    const std::size_t len = (std::size_t{h[4]} << 24) | (std::size_t{h[5]} << 16) | (std::size_t{h[6]} << 8) | h[7];
    // The subtraction cannot wrap, because the loop condition leaves at least 8 bytes. A
    // zero-length frame still yields an empty item.
    if (buffer_.size() - offset_ - 8 < len) break;
    ready_.push_back(LogOutput{source, buffer_.substr(offset_ + 8, len)});
    offset_ += 8 + len;
  }
  return ok_status();
}

std::optional<LogOutput> LogDecoder::pop() {
  // Items are handed out by index instead of being erased from the front. Once all are taken, the
  // vector is cleared, so later feeds fill an empty queue.
  if (ready_offset_ >= ready_.size()) {
    ready_.clear();
    ready_offset_ = 0;
    return std::nullopt;
  }
  return std::move(ready_[ready_offset_++]);
}

Result<std::optional<LogOutput>> LogDecoder::finish() {
  // The buffer is reset before returning, so a second call finds nothing and returns an empty
  // optional.
  std::string rest = buffer_.substr(offset_);
  buffer_.clear();
  offset_ = 0;
  if (rest.empty()) return std::optional<LogOutput>{};
  if (multiplexed_) return Error{"the log ended inside a frame"};
  return std::optional<LogOutput>{LogOutput{LogOutput::Source::Console, std::move(rest)}};
}

// --- LogStream -------------------------------------------------------------------------------

LogStream::LogStream(std::unique_ptr<unix_http::BodyStream> body, bool multiplexed)
    : body_(std::move(body)), decoder_(multiplexed) {}
// Defined here rather than in the header, because destroying the unique_ptr needs BodyStream's
// complete type.
LogStream::~LogStream() = default;

// Both entry points share next_impl; nullopt there means reads wait without a deadline.
asio::awaitable<LogStream::Event> LogStream::next() { return next_impl(std::nullopt); }
asio::awaitable<LogStream::Event> LogStream::next_within(std::chrono::nanoseconds wait) { return next_impl(wait); }

// Locals are kept out of the scopes that hold a co_return: GCC 12 destroys such values twice.
asio::awaitable<LogStream::Event> LogStream::next_impl(std::optional<std::chrono::nanoseconds> wait) {
  using Kind = unix_http::StreamEvent::Kind;
  // One deadline covers the whole call. Each read waits only for the time left, so chunks that
  // complete no item cannot stretch the wait past `wait`.
  const auto deadline = wait ? std::chrono::steady_clock::now() + *wait : std::chrono::steady_clock::time_point::max();
  Event out;
  unix_http::StreamEvent ev;
  for (;;) {
    // Queued items are served before any read, and before End is reported once done_ is set.
    std::optional<LogOutput> ready = decoder_.pop();
    if (ready.has_value()) {
      out.kind = Event::Kind::Output;
      out.output = std::move(*ready);
      break;
    }
    // After an end or an error, every later call returns the default End once the queue is empty.
    if (done_) break;  // End
    if (wait) {
      // The remaining time is clamped to zero, so an expired deadline makes a zero-length wait
      // rather than a negative one.
      const auto left =
          std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
      ev = co_await body_->next_within(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    } else {
      ev = co_await body_->next();
    }
    // TimedOut leaves done_ unset and keeps partial bytes in the decoder, so the next call resumes
    // the same body.
    if (ev.kind == Kind::TimedOut) {
      out.kind = Event::Kind::TimedOut;
      break;
    }
    if (ev.kind == Kind::Data) {
      Status fed = decoder_.feed(ev.data);
      if (!fed.ok()) {
        done_ = true;
        out.kind = Event::Kind::Error;
        out.error = DockerError::io("invalid data", fed.error().message);
        break;
      }
      // A chunk may complete no item, so the loop reads again.
      continue;
    }
    // Any other kind, the body's end or an error, ends the stream for good.
    done_ = true;
    if (ev.kind == Kind::Error) {
      out.kind = Event::Kind::Error;
      out.error = DockerError::io("other", ev.data, ev.timed_out);
      break;
    }
    // At a clean end the decoder's remainder decides the result: a raw tail becomes one last
    // Output, a cut frame becomes an Error, and nothing left leaves out as End.
    Result<std::optional<LogOutput>> rest = decoder_.finish();
    if (!rest.ok()) {
      out.kind = Event::Kind::Error;
      out.error = DockerError::io("invalid data", rest.error().message);
    } else if (rest.value().has_value()) {
      out.kind = Event::Kind::Output;
      out.output = std::move(*rest.value());
    }
    break;
  }
  co_return out;
}

// --- DockerEngine ----------------------------------------------------------------------------

std::string DockerEngine::local_socket_path() {
  const char* host = std::getenv("DOCKER_HOST");
  std::string_view address = (host && std::string_view(host).starts_with("unix://")) ? host : kDefaultHost;
  return std::string(address.substr(std::string_view("unix://").size()));
}

DockerResult<DockerEngine> DockerEngine::connect_with_local_defaults(std::chrono::nanoseconds timeout,
                                                                     std::chrono::nanoseconds pull_idle_timeout) {
  return connect_with_socket(local_socket_path(), timeout, pull_idle_timeout);
}

DockerResult<DockerEngine> DockerEngine::connect_with_socket(std::string socket_path, std::chrono::nanoseconds timeout,
                                                             std::chrono::nanoseconds pull_idle_timeout) {
  struct stat st {};
  // Only checks that something exists at the path; no connection is made here.
  if (::stat(socket_path.c_str(), &st) != 0) {
    return DockerError::io("not found", fmt::format("Socket not found: {}", socket_path));
  }
  // State is held through shared_ptr, so copies of the engine share the cached version and its
  // mutex, which could not be copied itself.
  auto s = std::make_shared<State>();
  s->socket_path = std::move(socket_path);
  s->timeout = timeout;
  s->pull_idle_timeout = pull_idle_timeout;
  return DockerEngine(std::move(s));
}

asio::awaitable<std::string> DockerEngine::api_version() {
  {
    // The lock is scoped to this check, so it is not held across the co_await below.
    std::lock_guard lk(state_->version_mutex);
    if (state_->version) co_return *state_->version;
  }
  // Starts from kApiVersion and only ever lowers it. An engine reporting 1.44 gives "1.44"; one
  // reporting 1.60, or a value that does not parse, keeps "1.53".
  std::string version(kApiVersion);
  unix_http::Options o{state_->socket_path, state_->timeout};
  // A named request: g++ 12 destroys brace-initialised temporaries in a co_await twice.
  unix_http::Request ping{"GET", "/_ping", {}, {}};
  auto reply = co_await unix_http::send(o, std::move(ping));
  if (reply) {
    if (auto engine = reply->header("API-Version"); engine && api_version_older(*engine, version)) {
      version = *engine;
    }
  }
  std::lock_guard lk(state_->version_mutex);
  // Two calls racing before the cache is set may both ping. Whichever stores last is kept.
  if (reply) state_->version = version;  // a failed ping is asked again next time
  co_return version;
}

asio::awaitable<DockerResult<std::string>> DockerEngine::request(
    std::string method, std::string path_and_query, std::string body,
    std::vector<std::pair<std::string, std::string>> headers) {
  // Every request awaits the version first, so the first call on a fresh engine costs an extra GET
  // /_ping.
  const std::string version = co_await api_version();
  // path_and_query must begin with '/': "/containers/json" becomes "/v1.53/containers/json".
  unix_http::Request r{std::move(method), "/v" + version + path_and_query, {}, std::move(body)};
  // Content-Type is added only when there is a body, so bodyless POSTs such as start send none.
  if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
  for (auto& [k, v] : headers) r.headers.push_back({k, v});
  unix_http::Options o{state_->socket_path, state_->timeout};
  auto reply = co_await unix_http::send(o, std::move(r));
  if (!reply) co_return from_http_error(reply.error());
  // Any status outside 200..299, redirects included, becomes a Server error carrying the engine's
  // message.
  if (reply->status < 200 || reply->status > 299) {
    co_return DockerError::server(static_cast<std::uint16_t>(reply->status), docker_error_message(reply->body));
  }
  co_return std::move(reply->body);
}

asio::awaitable<DockerResult<std::vector<ContainerSummary>>> DockerEngine::list_containers(bool all) {
  auto body = co_await request("GET", fmt::format("/containers/json?all={}&size=false", bool_text(all)));
  if (!body) co_return body.error();
  std::vector<ContainerSummary> out;
  auto parsed = json::parse_value(*body);
  if (!parsed) co_return DockerError::json(parsed.error().message);
  try {
    auto& j = *parsed;
    // The whole list fails only when the body is not an array, an entry is not an object, or a
    // name is not a string.
    if (!j.is_array()) co_return DockerError::json("the container list is not an array");
    for (auto& item : j) {
      if (!item.is_object()) co_return DockerError::json("a container summary is not an object");
      ContainerSummary s;
      // A missing or wrongly typed field is left empty or unset rather than failing the list.
      if (auto it = item.find("Id"); it != item.end() && it->is_string()) s.id = it->get<std::string>();
      if (auto it = item.find("Names"); it != item.end() && it->is_array()) {
        std::vector<std::string> names;
        for (auto& n : *it) {
          if (!n.is_string()) co_return DockerError::json("a container name is not a string");
          names.push_back(n.get<std::string>());
        }
        s.names = std::move(names);
      }
      if (auto it = item.find("Image"); it != item.end() && it->is_string()) s.image = it->get<std::string>();
      if (auto it = item.find("State"); it != item.end() && it->is_string()) s.state = it->get<std::string>();
      if (auto it = item.find("Status"); it != item.end() && it->is_string()) s.status = it->get<std::string>();
      // Created must be an integer JSON number; a floating-point value leaves created unset.
      if (auto it = item.find("Created"); it != item.end() && it->is_number_integer()) {
        s.created = it->get<std::int64_t>();
      }
      // The item is moved into raw only after every field has been read from it.
      s.raw = std::move(item);
      out.push_back(std::move(s));
    }
  } catch (const Json::exception& e) {
    co_return DockerError::json(e.what());
  }
  co_return out;
}

asio::awaitable<DockerResult<ContainerInspect>> DockerEngine::inspect_container(std::string name) {
  auto body = co_await request("GET", "/containers/" + encode_component(name) + "/json");
  if (!body) co_return body.error();
  auto parsed = json::parse_value(*body);
  if (!parsed) co_return DockerError::json(parsed.error().message);
  try {
    auto& j = *parsed;
    ContainerInspect out;
    // value() falls back to "" only when the key is absent. A present key of another type, or a
    // body that is not an object, throws, and the catch below turns that into a Json error.
    out.id = j.value("Id", "");
    out.name = j.value("Name", "");
    if (auto st = j.find("State"); st != j.end() && st->is_object()) {
      out.running = st->value("Running", false);
      out.status = st->value("Status", "");
      if (auto at = st->find("StartedAt"); at != st->end() && at->is_string()) out.started_at = at->get<std::string>();
    }
    out.raw = std::move(j);
    co_return out;
  } catch (const Json::exception& e) {
    co_return DockerError::json(e.what());
  }
}

asio::awaitable<DockerResult<ContainerCreated>> DockerEngine::create_container(std::string name, Json body) {
  // The name is percent-encoded as a query value; the JSON body is serialised as it stands.
  auto reply = co_await request("POST", "/containers/create?name=" + encode_component(name), body.dump());
  if (!reply) co_return reply.error();
  auto parsed = json::parse_value(*reply);
  if (!parsed) co_return DockerError::json(parsed.error().message);
  try {
    auto& j = *parsed;
    ContainerCreated out;
    // at() makes Id mandatory: a missing or non-string Id throws and becomes a Json error.
    out.id = j.at("Id").get<std::string>();
    // A null or absent Warnings is skipped, and non-string entries are dropped.
    if (auto w = j.find("Warnings"); w != j.end() && w->is_array()) {
      for (auto& x : *w) {
        if (x.is_string()) out.warnings.push_back(x.get<std::string>());
      }
    }
    co_return out;
  } catch (const Json::exception& e) {
    co_return DockerError::json(e.what());
  }
}

asio::awaitable<DockerStatus> DockerEngine::start_container(std::string name) {
  // Only the status matters here; the reply body is ignored.
  auto reply = co_await request("POST", "/containers/" + encode_component(name) + "/start");
  if (!reply) co_return reply.error();
  co_return Unit{};
}

asio::awaitable<DockerStatus> DockerEngine::stop_container(std::string name) {
  auto reply = co_await request("POST", "/containers/" + encode_component(name) + "/stop");
  if (!reply) co_return reply.error();
  co_return Unit{};
}

asio::awaitable<DockerStatus> DockerEngine::remove_container(std::string name, RemoveContainerOptions options) {
  // All three flags are always sent, each as true or false.
  auto reply =
      co_await request("DELETE", fmt::format("/containers/{}?v={}&force={}&link={}", encode_component(name),
                                             bool_text(options.v), bool_text(options.force), bool_text(options.link)));
  if (!reply) co_return reply.error();
  co_return Unit{};
}

asio::awaitable<DockerStatus> DockerEngine::create_image(std::string from_image, std::string platform,
                                                         std::optional<std::string> registry_auth) {
  const std::string version = co_await api_version();
  unix_http::Request r{"POST",
                       fmt::format("/v{}/images/create?fromImage={}&platform={}", version, encode_component(from_image),
                                   encode_component(platform)),
                       {},
                       {}};
  if (registry_auth) r.headers.push_back({"X-Registry-Auth", *registry_auth});
  // The stream uses pull_idle_timeout in place of the request timeout.
  unix_http::Options o{state_->socket_path, state_->pull_idle_timeout};
  auto opened = co_await unix_http::open_stream(o, std::move(r));
  if (!opened) co_return from_http_error(opened.error());
  auto& stream = **opened;
  const unsigned status = stream.status();
  std::string pending;
  std::string error_body;
  // On an error status the body is still drained, keeping roughly the first kMaxProgressLine bytes
  // for the message.
  const bool failed_status = status < 200 || status > 299;
  for (;;) {
    auto ev = co_await stream.next();
    // A transport error mid-stream fails the pull, even after progress has arrived.
    if (ev.kind == unix_http::StreamEvent::Kind::Error) co_return DockerError::io("other", ev.data, ev.timed_out);
    // Any other non-Data event, the end of the body, leaves the loop.
    if (ev.kind != unix_http::StreamEvent::Kind::Data) break;
    if (failed_status) {
      if (error_body.size() < kMaxProgressLine) error_body += ev.data;
      continue;
    }
    // Progress items are JSON objects, one per line; each is looked at and dropped.
    pending += ev.data;
    // start walks the complete lines. Only the unfinished tail after the last newline is kept in
    // pending.
    std::size_t start = 0;
    for (;;) {
      auto nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(pending.data() + start, nl - start);
      start = nl + 1;
      // A blank line, such as a lone "\r", is skipped.
      if (trim(line).empty()) continue;
      auto item = json::parse_value(line);
      // Any line that is not valid JSON fails the pull at once.
      if (!item) co_return DockerError::json("invalid progress item");
      if (auto err = progress_error(*item)) co_return DockerError::stream(*err);
    }
    pending.erase(0, start);
    // Only the incomplete tail is measured, so one item over 1 MiB without a newline fails instead
    // of growing pending without bound.
    if (pending.size() > kMaxProgressLine) co_return DockerError::json("progress item too long");
  }
  // The error status is reported only after the body has ended.
  if (failed_status) {
    co_return DockerError::server(static_cast<std::uint16_t>(status), docker_error_message(error_body));
  }
  // A final item without a trailing newline is still checked for an error.
  if (!trim(pending).empty()) {
    auto item = json::parse_value(pending);
    if (!item) co_return DockerError::json("invalid progress item");
    if (auto err = progress_error(*item)) co_return DockerError::stream(*err);
  }
  co_return Unit{};
}

asio::awaitable<DockerResult<std::unique_ptr<LogStream>>> DockerEngine::logs(std::string name, LogOptions o) {
  const std::string version = co_await api_version();
  // since and until are sent as plain integers and tail is encoded. The defaults give
  // since=0&until=0&timestamps=false&tail=all.
  unix_http::Request r{
      "GET",
      fmt::format("/v{}/containers/{}/logs?follow={}&stdout={}&stderr={}&since={}&until={}"
                  "&timestamps={}&tail={}",
                  version, encode_component(name), bool_text(o.follow), bool_text(o.stdout_), bool_text(o.stderr_),
                  o.since, o.until, bool_text(o.timestamps), encode_component(o.tail)),
      {},
      {}};
  unix_http::Options opts{state_->socket_path, state_->timeout};
  // A followed log may stay silent for a long time, so only one-shot reads have their body reads
  // bounded by the timeout.
  opts.body_reads_time_out = !o.follow;
  auto opened = co_await unix_http::open_stream(opts, std::move(r));
  if (!opened) co_return from_http_error(opened.error());
  auto body = std::move(*opened);
  const unsigned status = body->status();
  if (status < 200 || status > 299) {
    std::string text;
    // The error body is drained to the end before the status is reported.
    for (;;) {
      auto ev = co_await body->next();
      if (ev.kind != unix_http::StreamEvent::Kind::Data) break;
      if (text.size() < kMaxProgressLine) text += ev.data;
    }
    co_return DockerError::server(static_cast<std::uint16_t>(status), docker_error_message(text));
  }
  // A container with a terminal gives a raw stream; every other one the multiplexed form.
  // Newer engines say which in the Content-Type; older ones send none, and then the
  // container's own settings tell (as the Docker CLI does).
  bool multiplexed = true;
  const std::optional<std::string> type = body->header("Content-Type");
  if (type.has_value()) {
    // Any Content-Type that does not contain the raw-stream type means framed output.
    multiplexed = type->find("application/vnd.docker.raw-stream") == std::string::npos;
  } else {
    // A failure of this inspection fails the whole call, and the opened body is dropped with it.
    DockerResult<ContainerInspect> inspected = co_await inspect_container(name);
    if (!inspected.ok()) co_return inspected.error();
    const Json& raw = inspected->raw;
    const auto config = raw.find("Config");
    if (config != raw.end() && config->is_object()) {
      const auto tty = config->find("Tty");
      // Only a boolean true Config.Tty selects raw. A missing Config, or a Tty that is not a
      // boolean, keeps multiplexed.
      if (tty != config->end() && tty->is_boolean() && tty->get<bool>()) multiplexed = false;
    }
  }
  co_return std::make_unique<LogStream>(std::move(body), multiplexed);
}

}  // namespace velmora::platform
