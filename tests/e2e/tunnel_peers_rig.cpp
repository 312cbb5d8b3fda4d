/*
 * Test-side peers for the agent's two tunnels. ShellClient plays the cloud end of the remote shell
 * over a FakeBroker: it publishes envelopes to TERMINAL_REQUESTS and polls TERMINAL_RESPONSES.
 * handshake() must succeed before send(), open(), wait_output() or frame(), because those use the
 * transport session it stores. Each frame read through frame() is also filed by session: Data is
 * appended to that session's output and Close is marked. Later waits therefore see output that
 * arrived while the client was waiting for something else. EchoService and SilentService are
 * loopback HTTP servers on kernel-chosen ports, each served from its own thread; one answers each
 * request with its request line and body, the other reads and never answers.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <vector>

#include "platform/encoding.hpp"
#include "tests/e2e/tunnel_peers.hpp"
#include "tests/terminal/tokens.hpp"

namespace velmora::e2e {

using edge_terminal::Bytes;
using edge_terminal::ByteView;
using edge_terminal::frame::AppFrame;
using edge_terminal::frame::AppFrameType;
using edge_terminal::frame::EnvelopeKind;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Reads the key from the most recent login request the cloud side recorded. A missing, non-string,
// non-hex or non-32-byte value gives nullopt rather than a failure.
std::optional<Bytes> advertised_noise_key(const CloudSide& cloud) {
  const auto logins = cloud.requests_to("POST", "/agent/authenticate");
  if (logins.empty()) return std::nullopt;
  const Json login = Json::parse(logins.back().body, nullptr, false);
  if (!login.is_object() || !login.contains("noisePublicKey") || !login["noisePublicKey"].is_string()) {
    return std::nullopt;
  }
  auto key = platform::encoding::hex_decode(login["noisePublicKey"].get<std::string>());
  if (!key || key->size() != 32) return std::nullopt;
  return Bytes(key->begin(), key->end());
}

// Every byte of the tunnel id is the given value, so tunnel 7 gives an id of all 7s. next() tells
// responses apart by this id.
ShellClient::ShellClient(fakes::FakeBroker& broker, Bytes agent_key, std::uint8_t tunnel)
    : broker_(broker), agent_key_(std::move(agent_key)) {
  id_.fill(tunnel);
}

// Sends one message and reads one answer, as initiator against the agent's static key. The
// transport session is stored only when both steps and the switch to transport succeed; a false
// return leaves noise_ empty.
bool ShellClient::handshake() {
  auto init = edge_terminal::noise::InitiatorHandshake::create(ByteView(agent_key_));
  if (!init) return false;
  auto first = init->write_message(ByteView());
  publish(EnvelopeKind::Handshake, *first);
  auto answer = next(EnvelopeKind::Handshake);
  if (!answer || !init->read_message(ByteView(*answer))) return false;
  // into_transport consumes the handshake state, so init is not used after this.
  auto session = std::move(*init).into_transport();
  if (!session) return false;
  noise_.emplace(std::move(*session));
  return true;
}

// Encodes the frame, seals it with the session and publishes the sealed bytes, which is all the
// broker ever sees of it.
void ShellClient::send(AppFrameType type, const std::string& sid, const Bytes& payload) {
  AppFrame f{type, false, bytes_of(sid), payload};
  auto sealed = noise_->seal(ByteView(*f.encode()));
  publish(EnvelopeKind::Transport, *sealed);
}

// The token expires five minutes from now and its id is built from the session id, so each session
// carries its own token.
int ShellClient::open(const std::string& sid) {
  const std::string token = velmora::testing::make_token(
      AGENT_SECRET, velmora::testing::terminal_claims(sid, std::time(nullptr) + 300, "jti-" + sid));
  // Four fixed bytes, then the token length as two big-endian bytes, then the token itself. A
  // 300-byte token gives length bytes 1 and 44.
  Bytes payload = {0, 80, 0, 24, static_cast<std::uint8_t>(token.size() >> 8), static_cast<std::uint8_t>(token.size())};
  payload.insert(payload.end(), token.begin(), token.end());
  send(AppFrameType::Open, sid, payload);
  // Frames for other sessions or of other types are still filed by frame() while this waits. The
  // first one-byte OpenAck for this session ends the loop with that byte as its status. -1 means
  // no frame came in time, or one failed to open or decode.
  for (;;) {
    auto f = frame();
    if (!f) return -1;
    if (f->type == AppFrameType::OpenAck && text_of(f->session_id) == sid && f->payload.size() == 1) {
      return f->payload[0];
    }
  }
}

// The pattern needs a capture group, since its first group is returned. Output is consumed up to
// the end of the match so a later wait cannot match the same text again: with output "one-42\n$ "
// and pattern "(one-42)" it returns "one-42" and leaves "\n$ ". An empty string means the limit
// passed, or a frame failed, first.
std::string ShellClient::wait_output(const std::string& sid, const std::string& re, std::chrono::milliseconds limit) {
  const std::regex pattern(re);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::smatch m;
    std::string& out = output_[sid];
    if (std::regex_search(out, m, pattern)) {
      std::string found = m[1].str();
      out = m.suffix();
      return found;
    }
    if (std::chrono::steady_clock::now() >= until || !frame(until)) return {};
  }
}

// A frame that cannot be opened or decoded ends the call with nullopt, the same as a time-out.
// Decoded frames are filed before being returned.
std::optional<AppFrame> ShellClient::frame(std::chrono::steady_clock::time_point until) {
  auto sealed = next(EnvelopeKind::Transport, until);
  if (!sealed) return std::nullopt;
  auto plain = noise_->open(ByteView(*sealed));
  if (!plain) return std::nullopt;
  auto f = AppFrame::decode(ByteView(*plain));
  if (!f) return std::nullopt;
  if (f->type == AppFrameType::Data) output_[text_of(f->session_id)] += text_of(f->payload);
  if (f->type == AppFrameType::Close) closed_.insert(text_of(f->session_id));
  return *f;
}

void ShellClient::publish(EnvelopeKind kind, const Bytes& payload) {
  const Bytes envelope = edge_terminal::frame::encode_envelope(kind, id_, 1, ByteView(payload));
  broker_.publish(TERMINAL_REQUESTS, text_of(envelope));
}

// Scans the response topic from where the last call stopped, polling every 10 ms until the
// deadline. Envelopes of other tunnels or of another kind are passed over for good and are not
// kept for a later call.
std::optional<Bytes> ShellClient::next(EnvelopeKind kind, std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until) {
    // The whole list is copied each round and seen_ indexes into it. This works because the broker
    // only appends to what producers sent.
    const auto produced = broker_.produced(TERMINAL_RESPONSES);
    while (seen_ < produced.size()) {
      const Bytes raw = bytes_of(produced[seen_++].payload);
      auto env = edge_terminal::frame::decode_envelope(ByteView(raw));
      if (env && env->tunnel_id == id_ && env->kind == kind) return Bytes(env->payload.begin(), env->payload.end());
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// The zeroed address leaves port 0, so the kernel picks a free port; getsockname reads it back
// into port_ for tests.
EchoService::EchoService() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ::listen(fd_, 8);
  thread_ = std::thread([this] { serve(); });
}

// Shutting the listener down makes a blocked accept() fail, which ends serve() so join() returns.
// stop_ covers serve() being between connections.
EchoService::~EchoService() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

// Handles one connection at a time. It reads until the header end has arrived and then until the
// Content-Length bytes are in, or until the peer stops sending.
void EchoService::serve() {
  while (!stop_) {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    ++accepted_;
    std::string request;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (request.size() < need) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      const auto end = request.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        std::string head = request.substr(0, end);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto cl = head.find("content-length:");
        // The head is lowercased so the header matches in any case; 15 skips "content-length:".
        // For "POST /x HTTP/1.1\r\nContent-Length: 9\r\n\r\nping-body", need is end + 4 + 9, just
        // past the last body byte. Without the header the body is taken as empty.
        need = end + 4 + (cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 15, nullptr, 10));
      }
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    // The body is what Content-Length announced, as a real service reads it; bytes after it
    // would be its next request.
    const std::size_t body_start = std::min(request.size(), request.find("\r\n\r\n") + 4);
    const std::string body = request.substr(body_start, need - body_start);
    // For the request above the answer is "POST /x HTTP/1.1|ping-body", so a test can check which
    // method, path and body reached the service.
    const std::string answer = line + "|" + body;
    const std::string response =
        "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nX-Device-Service: echo\r\n"
        "Content-Length: " +
        std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
    (void)!::send(c, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

// The backlog of 1024 lets a burst of connections queue before serve() accepts them. If the
// wake-up pipe cannot be made, no thread starts and the destructor only closes descriptors.
SilentService::SilentService() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ::listen(fd_, 1024);
  if (::pipe(wake_) != 0) return;
  thread_ = std::thread([this] { serve(); });
}

// One byte on the pipe wakes poll() in serve(), which then closes every held connection and
// returns.
SilentService::~SilentService() {
  if (thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

// Holds each connection open unanswered until the wake-up pipe is written. open_ counts the
// connections held now and peak_ the most held at once.
void SilentService::serve() {
  // The listener, the wake-up pipe, then one entry per connection held.
  std::vector<pollfd> fds = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    // poll() waits without a time-out; a failure such as an interrupted call just retries.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents != 0) break;
    // i advances only when nothing was erased, because erase shifts the next entry into slot i.
    for (std::size_t i = 2; i < fds.size();) {
      char buf[4096];
      // The request is read and dropped; nothing is ever answered.
      if (fds[i].revents != 0 && ::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        --open_;
        continue;
      }
      ++i;
    }
    // Accepting after the scan means a new entry starts with revents zero and is first examined
    // after the next poll().
    if (fds[0].revents != 0) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        fds.push_back({c, POLLIN, 0});
        // peak_ is atomic and read through load(). With 15 held and one accepted, open_ becomes 16
        // and peak_ rises to 16 if it was lower.
        peak_ = std::max(peak_.load(), ++open_);
      }
    }
  }
  for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
}

}  // namespace velmora::e2e
