// Peers that go silent: a gateway that accepts and never answers, a channel service that stops
// reading, a bundle server that stalls in the middle of the body. Through each, the agent
// keeps answering its local page, switches modes, and recovers once the peer is back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/e2e/cloud_side.hpp"
#include "tests/e2e/device.hpp"
#include "tests/e2e/engine.hpp"
#include "tests/fakes/test_pki.hpp"

namespace velmora::e2e {
namespace {

// A TCP peer on 127.0.0.1 that misbehaves as told: accepts and never says a word, or answers
// an HTTP request with the head and half the body and then nothing more, or (once back) the
// whole answer; over TLS (the test PKI's certificate) when asked. Every accepted connection is
// held open until the server ends.
class RawPeer {
 public:
  enum class Mode { Silent, HalfBody, Whole };

  RawPeer(Mode mode, std::string body = {}, bool tls = false)
      : mode_(mode), body_(std::move(body)), tls_(tls), port_(stable_port()) {
    if (tls_) {
      tls_context_.use_certificate_chain_file(fakes::test_pki().server_cert.string());
      tls_context_.use_private_key_file(fakes::test_pki().server_key.string(), boost::asio::ssl::context::pem);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() { stop(); }

  // Closes the listener and every connection.
  void stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::lock_guard lock(mu_);
    for (int c : held_) ::close(c);
    held_.clear();
    held_tls_.clear();
  }

  void set_mode(Mode mode) { mode_ = mode; }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      const Mode mode = mode_;
      if (tls_) {
        serve_tls(c, mode);
        continue;
      }
      if (mode != Mode::Silent) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        const std::string text = answer(mode);
        (void)!::send(c, text.data(), text.size(), MSG_NOSIGNAL);
      }
      std::lock_guard lock(mu_);
      held_.push_back(c);
    }
  }

  std::string answer(Mode mode) const {
    const std::string body = mode == Mode::Whole ? body_ : body_.substr(0, body_.size() / 2);
    return "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " + std::to_string(body_.size()) +
           "\r\n\r\n" + body;
  }

  void serve_tls(int c, Mode mode) {
    boost::asio::ip::tcp::socket socket(io_);
    socket.assign(boost::asio::ip::tcp::v4(), c);
    auto stream =
        std::make_unique<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>(std::move(socket), tls_context_);
    boost::system::error_code ec;
    stream->handshake(boost::asio::ssl::stream_base::server, ec);
    if (!ec && mode != Mode::Silent) {
      std::string request;
      boost::asio::read_until(*stream, boost::asio::dynamic_buffer(request), "\r\n\r\n", ec);
      if (!ec) boost::asio::write(*stream, boost::asio::buffer(answer(mode)), ec);
    }
    std::lock_guard lock(mu_);
    held_tls_.push_back(std::move(stream));
  }

  std::atomic<Mode> mode_;
  std::string body_;
  bool tls_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_context_{boost::asio::ssl::context::tls_server};
  std::vector<std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>> held_tls_;
  std::uint16_t port_;
  int fd_ = -1;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopped_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;
};

class SilentPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = device_unavailable()) GTEST_SKIP() << *why;
    device_.emplace();
    cloud_.serve(*device_, {});
  }

  void TearDown() override {
    device_.reset();
    if (!program_.empty()) remove_container(program_);
    registry_.reset();  // after the container that uses its image
    remove_bind_source(program_);
  }

  // The local page answers within `bound` and says `expected`.
  ::testing::AssertionResult page_says(const std::string& expected, std::chrono::milliseconds bound) {
    const auto asked = std::chrono::steady_clock::now();
    const auto a = device_->get("/state", bound);
    if (!a) return ::testing::AssertionFailure() << "/state gave no answer within " << bound.count() << " ms";
    if (a->body != "{\"state\":\"" + expected + "\"}") return ::testing::AssertionFailure() << "/state: " << a->body;
    return ::testing::AssertionSuccess()
           << "answered in "
           << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
           << " ms";
  }

  // Through a silent peer: the page keeps answering, and the mode follows the logins.
  void page_and_modes_hold_up(std::chrono::milliseconds bound) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(page_says("online", bound)) << "ask " << i;
      std::this_thread::sleep_for(300ms);
    }
    cloud_.refuse_logins();
    EXPECT_TRUE(eventually([&] { return page_says("offline", bound); }, bound * 3)) << device_->log();
    cloud_.accept_logins();
    EXPECT_TRUE(eventually([&] { return page_says("online", bound); }, bound * 3)) << device_->log();
  }

  bool consumer_open(const std::string& topic) {
    for (const auto& c : cloud_.broker().consumers(topic))
      if (c.open) return true;
    return false;
  }

  // The longest the page may take to answer while a peer is silent: a bounded attempt on the
  // peer (the agent's time-outs are scaled), then a turn of the command link.
  std::chrono::milliseconds page_bound() const { return device_->scaled(30000ms) + 3000ms; }

  std::string program_;
  CloudSide cloud_;
  std::optional<Device> device_;
  std::optional<Registry> registry_;
};

TEST_F(SilentPeers, GatewayThatAcceptsAndNeverAnswers) {
  Device& device = *device_;
  cloud_.set_programs({});
  RawPeer gateway(RawPeer::Mode::Silent);
  // The broker's addresses, on the silent peer's port.
  const std::string base = "wss://127.0.0.1:" + std::to_string(gateway.port()) + "/ws/v2/";
  device.set_env("TAVRILO_COMMAND_GATEWAY_BASE", base + "consumer/persistent/tavrilo/agents");
  device.set_env("TAVRILO_BROKER_CONSUMER_BASE", base + "consumer/persistent/tavrilo/agents");
  device.set_env("TAVRILO_BROKER_PRODUCER_BASE", base + "producer/persistent/tavrilo/agents");
  device.start();
  ASSERT_TRUE(device.wait_log("Transitioning from autonomous mode to online mode.", 30s)) << device.log();
  ASSERT_TRUE(eventually([&] { return gateway.accepted() >= 1; }, 30s)) << device.log();

  page_and_modes_hold_up(page_bound());

  // Back: a broker where the silent peer was; every link subscribes.
  gateway.stop();
  cloud_.replace_broker(gateway.port());
  EXPECT_TRUE(eventually(
      [&] {
        return consumer_open(COMMAND_TOPIC) && consumer_open(STRELON_REQUESTS) && consumer_open(TERMINAL_REQUESTS);
      },
      page_bound() * 2))
      << device.log();
  EXPECT_TRUE(page_says("online", page_bound()));
}

TEST_F(SilentPeers, ChannelServiceThatStopsReading) {
  Device& device = *device_;
  ASSERT_FALSE(chatty_image().empty());
  program_ = unique_program_id();
  ASSERT_EQ(shell("docker run -d --name " + program_ + " " + chatty_image() + " >/dev/null"), 0);
  cloud_.set_programs({{program_, "Chatty"}});
  const std::string path = CloudSide::channel_path(program_);
  device.start();
  ASSERT_TRUE(eventually([&] { return cloud_.channels().texts(path).size() >= 200; }, 60s)) << device.log();

  // The service stops taking anything off its connections, new ones included.
  cloud_.channels().stall(true);
  std::this_thread::sleep_for(device.scaled(20000ms));
  page_and_modes_hold_up(page_bound());

  // Back: lines flow again.
  const std::size_t before = cloud_.channels().texts(path).size();
  cloud_.channels().stall(false);
  EXPECT_TRUE(eventually([&] { return cloud_.channels().texts(path).size() >= before + 200; }, page_bound() * 2))
      << device.log();
  EXPECT_TRUE(page_says("online", page_bound()));
}

TEST_F(SilentPeers, BundleServerThatStallsMidBody) {
  Device& device = *device_;
  Registry& registry = registry_.emplace();
  if (registry.unavailable()) GTEST_SKIP() << *registry.unavailable();
  program_ = unique_program_id();
  cloud_.set_programs({{program_, "Stalled"}});
  // Any bytes do for the body that never arrives in full; the whole one is a real bundle.
  std::string bundle;
  {
    const fs::path tree = fs::temp_directory_path() / ("tavrilo-e2e-bundle-" + std::to_string(::getpid()));
    fs::create_directories(tree);
    std::ofstream(tree / "app.txt") << std::string(200000, 'a');
    ASSERT_EQ(shell("cd '" + tree.string() + "' && zip -q -0 ../" + tree.filename().string() + ".zip app.txt"), 0);
    std::ifstream in(tree.string() + ".zip", std::ios::binary);
    bundle.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fs::remove_all(tree);
    fs::remove(tree.string() + ".zip");
  }
  RawPeer bundles(RawPeer::Mode::HalfBody, bundle, /*tls=*/true);
  device.start();
  ASSERT_TRUE(eventually([&] { return consumer_open(COMMAND_TOPIC); }, 30s)) << device.log();

  auto manifest = [&](const std::string& build) {
    return Json{{"deviceName", "E2E Box 8"},
                {"buildId", build},
                {"registry", {{"host", registry.host()}, {"username", REGISTRY_USER}, {"password", REGISTRY_PASSWORD}}},
                {"program",
                 {{"id", program_},
                  {"name", "Stalled"},
                  {"bundleUrl", "https://127.0.0.1:" + std::to_string(bundles.port()) + "/bundle.zip"},
                  {"imageName", Registry::COUNTER}}},
                {"accessibility", {{"isVisibleOnDeviceAppScreen", false}}}};
  };
  const std::string first = cloud_.publish_command("deploy:advise", manifest("build-stalled"));
  ASSERT_TRUE(eventually([&] { return bundles.accepted() >= 1; }, 60s)) << device.log();

  // The page and the mode checker go on while the deployment waits for the stalled body.
  page_and_modes_hold_up(page_bound());
  // The stalled deployment ends as a failure once the download has given up on the body (its
  // inactivity limit is well under this bound), and is acknowledged.
  EXPECT_TRUE(eventually(
      [&] {
        const auto acks = cloud_.command_acks();
        return std::find(acks.begin(), acks.end(), first) != acks.end();
      },
      device.scaled(150000ms) + 3000ms))
      << device.log();

  // Back: the whole bundle, and the deployment goes through.
  bundles.set_mode(RawPeer::Mode::Whole);
  const std::string second = cloud_.publish_command("deploy:advise", manifest("build-whole"));
  EXPECT_TRUE(eventually(
      [&] {
        const auto acks = cloud_.command_acks();
        return std::find(acks.begin(), acks.end(), second) != acks.end();
      },
      120s))
      << device.log();
  const Json c = inspect_container(program_);
  ASSERT_TRUE(c.is_object()) << device.log();
  EXPECT_EQ(device.read("/opt/tavrilo/programs/" + program_ + "/app.txt").size(), 200000u);
  EXPECT_TRUE(page_says("online", page_bound()));
}

}  // namespace
}  // namespace velmora::e2e
