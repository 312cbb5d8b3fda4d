// The remote shell and the HTTP relay through the broker, against the running agent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "platform/encoding.hpp"
#include "terminal/frame.hpp"
#include "terminal/noise.hpp"
#include "tests/e2e/cloud_side.hpp"
#include "tests/e2e/device.hpp"
#include "tests/terminal/tokens.hpp"

namespace velmora::e2e {
namespace {

using edge_terminal::Bytes;
using edge_terminal::ByteView;
using edge_terminal::frame::AppFrame;
using edge_terminal::frame::AppFrameType;
using edge_terminal::frame::EnvelopeKind;
using edge_terminal::frame::TunnelId;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A remote-shell client as the cloud's user runs it: envelopes published on the terminal
// requests topic, the agent's envelopes read from what it produced on the responses topic.
class ShellClient {
 public:
  ShellClient(fakes::FakeBroker& broker, Bytes agent_key, std::uint8_t tunnel)
      : broker_(broker), agent_key_(std::move(agent_key)) {
    id_.fill(tunnel);
  }

  // The Noise NK handshake against the agent's advertised key.
  bool handshake() {
    auto init = edge_terminal::noise::InitiatorHandshake::create(ByteView(agent_key_));
    if (!init) return false;
    auto first = init->write_message(ByteView());
    publish(EnvelopeKind::Handshake, *first);
    auto answer = next(EnvelopeKind::Handshake);
    if (!answer || !init->read_message(ByteView(*answer))) return false;
    auto session = std::move(*init).into_transport();
    if (!session) return false;
    noise_.emplace(std::move(*session));
    return true;
  }

  void send(AppFrameType type, const std::string& sid, const Bytes& payload = {}) {
    AppFrame f{type, false, bytes_of(sid), payload};
    auto sealed = noise_->seal(ByteView(*f.encode()));
    publish(EnvelopeKind::Transport, *sealed);
  }

  // Opens a session with a fresh capability token; gives the OpenAck status (-1 for none).
  int open(const std::string& sid) {
    const std::string token = velmora::testing::make_token(
        AGENT_SECRET, velmora::testing::terminal_claims(sid, std::time(nullptr) + 300, "jti-" + sid));
    Bytes payload = {
        0, 80, 0, 24, static_cast<std::uint8_t>(token.size() >> 8), static_cast<std::uint8_t>(token.size())};
    payload.insert(payload.end(), token.begin(), token.end());
    send(AppFrameType::Open, sid, payload);
    for (;;) {
      auto f = frame();
      if (!f) return -1;
      if (f->type == AppFrameType::OpenAck && text_of(f->session_id) == sid && f->payload.size() == 1) {
        return f->payload[0];
      }
    }
  }

  // Output of the session until `re` matches it; its first group, or "" on time-out.
  std::string wait_output(const std::string& sid, const std::string& re, std::chrono::milliseconds limit = 20s) {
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

  bool closed(const std::string& sid) const { return closed_.count(sid) > 0; }

  // The next application frame of this tunnel (shell output is collected on the way).
  std::optional<AppFrame> frame(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + 20s) {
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

 private:
  void publish(EnvelopeKind kind, const Bytes& payload) {
    const Bytes envelope = edge_terminal::frame::encode_envelope(kind, id_, 1, ByteView(payload));
    broker_.publish(TERMINAL_REQUESTS, text_of(envelope));
  }

  // The payload of the next envelope of this tunnel that the agent produced.
  std::optional<Bytes> next(EnvelopeKind kind,
                            std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + 20s) {
    while (std::chrono::steady_clock::now() < until) {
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

  fakes::FakeBroker& broker_;
  Bytes agent_key_;
  TunnelId id_{};
  std::size_t seen_ = 0;
  std::optional<edge_terminal::noise::NoiseSession> noise_;
  std::map<std::string, std::string> output_;
  std::set<std::string> closed_;
};

// A local HTTP service on the device: answers every request with what it received.
class EchoService {
 public:
  EchoService() {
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
  ~EchoService() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }

 private:
  void serve() {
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
          need = end + 4 + (cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 15, nullptr, 10));
        }
      }
      const std::string line = request.substr(0, request.find("\r\n"));
      // The body is what Content-Length announced, as a real service reads it; bytes after it
      // would be its next request.
      const std::size_t body_start = std::min(request.size(), request.find("\r\n\r\n") + 4);
      const std::string body = request.substr(body_start, need - body_start);
      const std::string answer = line + "|" + body;
      const std::string response =
          "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nX-Device-Service: echo\r\n"
          "Content-Length: " +
          std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
      (void)!::send(c, response.data(), response.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class Tunnels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = device_unavailable()) GTEST_SKIP() << *why;
    device_.emplace();
    cloud_.serve(*device_, {});
    device_->start();
  }

  // Waits until the agent holds an open consumer on the topic.
  bool subscribed(const std::string& topic) {
    return eventually(
        [&] {
          for (const auto& c : cloud_.broker().consumers(topic))
            if (c.open) return true;
          return false;
        },
        30s);
  }

  CloudSide cloud_;
  std::optional<Device> device_;
};

TEST_F(Tunnels, RemoteShellSessionsThroughTheBroker) {
  ASSERT_TRUE(subscribed(TERMINAL_REQUESTS)) << device_->log();
  ASSERT_TRUE(eventually([&] { return !cloud_.broker().producers(TERMINAL_RESPONSES).empty(); }, 10s));
  // The key the login advertised, which the device stored in its configuration.
  const auto logins = cloud_.requests_to("POST", "/agent/authenticate");
  ASSERT_FALSE(logins.empty());
  const Json login = Json::parse(logins.back().body, nullptr, false);
  ASSERT_TRUE(login.contains("noisePublicKey")) << logins.back().body;
  const std::string key_hex = login["noisePublicKey"];
  EXPECT_EQ(device_->config_value("noise_public_key"), key_hex) << device_->config();
  auto key = platform::encoding::hex_decode(key_hex);
  ASSERT_TRUE(key && key->size() == 32);

  ShellClient client(cloud_.broker(), bytes_of(*key), 7);
  ASSERT_TRUE(client.handshake()) << device_->log();
  ASSERT_EQ(client.open("s-one"), 0) << device_->log();
  ASSERT_EQ(client.open("s-two"), 0) << device_->log();

  // Two sessions at once, each with its own shell.
  client.send(AppFrameType::Data, "s-one", bytes_of("echo one-$((6*7))\n"));
  client.send(AppFrameType::Data, "s-two", bytes_of("echo two-$((5*5))\n"));
  EXPECT_EQ(client.wait_output("s-one", "(one-42)"), "one-42");

  EXPECT_EQ(client.wait_output("s-two", "(two-25)"), "two-25");

  // Closing one leaves the other working.
  client.send(AppFrameType::Close, "s-one");
  client.send(AppFrameType::Data, "s-two", bytes_of("echo still-$((3+4))\n"));
  EXPECT_EQ(client.wait_output("s-two", "(still-7)"), "still-7");
  client.send(AppFrameType::Data, "s-one", bytes_of("echo gone-$((1+1))\n"));
  client.send(AppFrameType::Data, "s-two", bytes_of("echo last-$((2+2))\n"));
  EXPECT_EQ(client.wait_output("s-two", "(last-4)"), "last-4");
  // Had the closed session still a shell, its answer would have come by now.
  EXPECT_EQ(client.wait_output("s-one", "(gone-2)", 2s), "");
  EXPECT_FALSE(client.closed("s-two"));

  // Every request the agent took off the broker was acknowledged.
  std::size_t acks = 0;
  for (const auto& a : cloud_.broker().acks()) acks += a.topic == cloud_.broker().topic_name(TERMINAL_REQUESTS);
  EXPECT_GE(acks, 9u);
}

TEST_F(Tunnels, RelayedRequestReachesTheLocalServiceAndItsAnswerComesBack) {
  EchoService service;
  ASSERT_TRUE(subscribed(STRELON_REQUESTS)) << device_->log();
  const Json request = {{"type", "request"},
                        {"request_id", "relay-e2e-1"},
                        {"guid", "g-1"},
                        {"forward_url", "http://127.0.0.1:" + std::to_string(service.port()) + "//"},
                        {"method", "post"},
                        {"path", "/api/hello?x=1"},
                        {"headers", {{"X-From-Cloud", "yes"}, {"Host", "cloud.example"}}},
                        {"body", platform::encoding::base64_encode("ping-body")}};
  cloud_.broker().publish(STRELON_REQUESTS, request.dump());

  ASSERT_TRUE(eventually([&] { return !cloud_.broker().produced(STRELON_UPSTREAM).empty(); }, 20s)) << device_->log();
  const auto produced = cloud_.broker().produced(STRELON_UPSTREAM);
  ASSERT_EQ(produced.size(), 1u);
  EXPECT_EQ(produced[0].context, "relay-e2e-1");
  const Json answer = Json::parse(produced[0].payload, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << produced[0].frame;
  EXPECT_EQ(answer["type"], "response");
  EXPECT_EQ(answer["request_id"], "relay-e2e-1");
  EXPECT_EQ(answer["status"], 201);
  EXPECT_EQ(answer["headers"]["x-device-service"], "echo");
  auto body = platform::encoding::base64_decode(answer["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "POST /api/hello?x=1 HTTP/1.1|ping-body");

  // A path that would move the target to another service is refused, and a relayed
  // Content-Length cannot cut the body short.
  EchoService other;
  const std::string elsewhere = "127.0.0.1:" + std::to_string(other.port()) + "/secret";
  const std::string second_request = "DELETE /admin HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    std::string id, path;
    Json headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"relay-e2e-at", "@" + elsewhere, Json::object(), 400, ""},
      {"relay-e2e-hash", "#@" + elsewhere, Json::object(), 400, ""},
      {"relay-e2e-length", "/api/x", {{"Content-Length", "0"}}, 201, "POST /api/x HTTP/1.1|" + second_request},
  };
  for (const auto& c : cases) {
    const Json relayed = {{"type", "request"},    {"request_id", c.id},
                          {"guid", "g"},          {"forward_url", "http://127.0.0.1:" + std::to_string(service.port())},
                          {"method", "POST"},     {"path", c.path},
                          {"headers", c.headers}, {"body", platform::encoding::base64_encode(second_request)}};
    cloud_.broker().publish(STRELON_REQUESTS, relayed.dump());
    std::optional<Json> got;
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& p : cloud_.broker().produced(STRELON_UPSTREAM)) {
            if (p.context == c.id) got = Json::parse(p.payload, nullptr, false);
          }
          return got.has_value();
        },
        20s))
        << c.id << device_->log();
    EXPECT_EQ((*got)["status"], c.status) << c.id;
    const auto relayed_body = (*got)["body"].is_string()
                                  ? platform::encoding::base64_decode((*got)["body"].get<std::string>())
                                  : std::optional<std::string>("");
    EXPECT_EQ(relayed_body, c.body) << c.id;
  }
  EXPECT_EQ(other.accepted(), 0);
}

}  // namespace
}  // namespace velmora::e2e
