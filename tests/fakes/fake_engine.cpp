/*
 * Serves a scripted HTTP/1.1 engine over a Unix socket. An acceptor thread polls the listening
 * socket and the stop pipe, and gives each accepted connection its own worker thread running
 * Impl::serve. A worker reads one request head and its Content-Length body, and records the
 * request. It then answers with the reply registered through on() for that method and route,
 * falling back to a ping answer or a 404, and sends it as raw byte parts with optional pauses and
 * an optional hang. The destructor writes to the stop pipe, which wakes every poll, then joins the
 * acceptor before the workers.
 */
#include "tests/fakes/fake_engine.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmora::fakes {

namespace {

// Lower-cases through unsigned char, so bytes above 127 never reach tolower as negative values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reason phrases for the status line; any unlisted status gets the word "Status", so 418 produces
// "HTTP/1.1 418 Status".
std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// extra_headers are inserted verbatim, so each header in it must end with CRLF. Content-Length
// counts bytes: a body "abc" gives "Content-Length: 3".
EngineReply EngineReply::http(int status, std::string body, std::string content_type, std::string extra_headers) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  r += "Content-Type: " + content_type + "\r\n" + extra_headers;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return raw(std::move(r));
}

EngineReply EngineReply::chunked(int status, const std::vector<std::string>& chunks, std::string content_type) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  r += "Content-Type: " + content_type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (const auto& c : chunks) {
    // Chunk sizes are hexadecimal: a 26-byte chunk is preceded by "1a\r\n". An empty element
    // produces "0\r\n\r\n", the same bytes as the terminating chunk.
    std::snprintf(size, sizeof size, "%zx\r\n", c.size());
    r += size + c + "\r\n";
  }
  r += "0\r\n\r\n";
  return raw(std::move(r));
}

// Walks the head line by line after the request line and compares each line's start
// case-insensitively with "name:". It returns the first match with leading spaces stripped, so
// "content-length:  12" gives "12".
std::optional<std::string> EngineRequest::header(std::string_view name) const {
  const std::string want = lower(std::string(name)) + ":";
  std::size_t pos = head.find("\r\n");
  // pos + 2 < head.size() stops after the last CRLF, since no line follows it.
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (lower(line.substr(0, want.size())) == want) {
      auto v = line.substr(want.size());
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    pos = end;
  }
  return std::nullopt;
}

// State shared by the acceptor and worker threads; m guards workers, requests and replies.
struct FakeEngine::Impl {
  std::filesystem::path path;
  int listen_fd = -1;
  // A byte written to stop_pipe[1] is never read back, so stop_pipe[0] stays readable and every
  // current and later poll sees the shutdown.
  int stop_pipe[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex m;
  std::vector<std::thread> workers;
  std::vector<EngineRequest> requests;
  std::map<std::pair<std::string, std::string>, EngineReply> replies;

  // Returns true only when fd is readable, hung up or errored and the stop pipe is not readable; a
  // timeout, a poll failure or a shutdown all give false.
  bool wait_readable(int fd, int timeout_ms = -1) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    return n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN);
  }

  // Handles exactly one request per connection and then closes it; connections are never kept
  // alive.
  void serve(int fd) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    // Reads until the blank line that ends the head; anything read past it is the start of the
    // body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(fd)) return close_fd(fd);
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return close_fd(fd);
      data.append(buf, static_cast<std::size_t>(n));
    }
    EngineRequest req;
    req.head = data.substr(0, head_end);
    const auto sp1 = req.head.find(' ');
    const auto sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    req.route = req.target.substr(0, req.target.find('?'));
    // Strips a version prefix: "/v1.45/containers/json?all=1" becomes route "/containers/json". A
    // target like "/version" also starts with "/v" but has no second slash, so it stays whole.
    if (req.route.rfind("/v", 0) == 0) {
      const auto slash = req.route.find('/', 1);
      if (slash != std::string::npos) req.route = req.route.substr(slash);
    }
    std::size_t length = 0;
    // Without Content-Length the body is only what arrived together with the head.
    if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
      if (!wait_readable(fd)) return close_fd(fd);
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A peer that closes early leaves a shorter body, which is still recorded and answered.
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    EngineReply reply;
    {
      // The request is recorded before the reply is chosen, so requests() lists it even if sending
      // later fails.
      std::lock_guard lk(m);
      requests.push_back(req);
      auto it = replies.find({req.method, req.route});
      if (it != replies.end()) {
        reply = it->second;
      } else if (req.route == "/_ping") {
        reply = EngineReply::http(200, "OK", "text/plain; charset=utf-8", "Api-Version: " + api_version + "\r\n");
      } else {
        reply = EngineReply::http(404, R"({"message":"page not found"})");
      }
    }
    for (std::size_t i = 0; i < reply.parts.size(); ++i) {
      // Before every part except the first, poll waits up to gap on the stop pipe, so a shutdown
      // cuts the pause short.
      if (i > 0 && reply.gap.count() > 0 && wait_readable(stop_pipe[0], static_cast<int>(reply.gap.count()))) break;
      const auto& p = reply.parts[i];
      std::size_t done = 0;
      while (done < p.size()) {
        // MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE; the send fails instead and
        // the connection is closed.
        const ssize_t n = ::send(fd, p.data() + done, p.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return close_fd(fd);
        done += static_cast<std::size_t>(n);
      }
    }
    // A hanging reply holds this worker until the destructor signals the stop pipe.
    if (reply.hang) {
      pollfd f{stop_pipe[0], POLLIN, 0};
      ::poll(&f, 1, -1);
    }
    close_fd(fd);
  }

  static void close_fd(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  // Set by the constructor before the acceptor thread starts, and read by workers for the ping
  // reply.
  std::string api_version;
};

FakeEngine::FakeEngine(std::filesystem::path socket_path, std::string api_version) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(socket_path);
  impl_->api_version = std::move(api_version);
  // A stale socket file left at this path would make bind fail.
  std::filesystem::remove(impl_->path);
  if (::pipe(impl_->stop_pipe) != 0) throw std::runtime_error("pipe");
  impl_->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = impl_->path.string();
  // sun_path must hold the path plus its terminating NUL.
  if (p.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 16) != 0) {
    throw std::runtime_error("cannot listen on " + p + ": " + std::strerror(errno));
  }
  // Captures the raw Impl pointer; Impl outlives the thread because the destructor joins it before
  // anything is freed.
  impl_->acceptor = std::thread([impl = impl_.get()] {
    for (;;) {
      if (!impl->wait_readable(impl->listen_fd)) return;
      const int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(impl->m);
      // One thread per connection, so a hanging or slow reply does not block other clients.
      impl->workers.emplace_back([impl, fd] { impl->serve(fd); });
    }
  });
}

// The acceptor is joined first, so no worker can be added after the list is taken. Workers are
// joined outside m because serve locks m.
FakeEngine::~FakeEngine() {
  impl_->stopping = true;
  const char c = 'x';
  (void)!::write(impl_->stop_pipe[1], &c, 1);
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(impl_->m);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  ::close(impl_->listen_fd);
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
  std::error_code ec;
  std::filesystem::remove(impl_->path, ec);
}

const std::filesystem::path& FakeEngine::socket_path() const { return impl_->path; }

void FakeEngine::on(const std::string& method, const std::string& route, EngineReply reply) {
  std::lock_guard lk(impl_->m);
  impl_->replies[{method, route}] = std::move(reply);
}

// Returns a copy taken under the lock, so callers may read it while workers keep appending.
std::vector<EngineRequest> FakeEngine::requests() const {
  std::lock_guard lk(impl_->m);
  return impl_->requests;
}

std::vector<EngineRequest> FakeEngine::api_requests() const {
  std::vector<EngineRequest> out;
  for (auto& r : requests()) {
    if (r.route != "/_ping") out.push_back(std::move(r));
  }
  return out;
}

}  // namespace velmora::fakes
