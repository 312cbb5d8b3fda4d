#include "terminal/manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "parts/terminal_cap.hpp"
#include "platform/timing.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/terminal/tokens.hpp"
#include "tests/terminal/tunnel_client.hpp"

namespace edge_terminal {
namespace {

using frame::AppFrame;
using frame::AppFrameType;
using frame::EnvelopeKind;
using velmora::parts::terminal_cap::HmacCapVerifier;
using velmora::testing::LogCapture;
using velmora::testing::make_token;
using velmora::testing::open_payload;
using velmora::testing::terminal_claims;
using velmora::testing::to_bytes;
using velmora::testing::to_text;
using velmora::testing::tunnel_id;
using velmora::testing::TunnelRig;
using velmora::testing::wait_log;

constexpr const char* SECRET = "test-agent-secret";

std::string token_for(const std::string& sid, const std::string& jti) {
  return make_token(SECRET, terminal_claims(sid, velmora::parts::terminal_cap::now_unix() + 3600, jti));
}

TerminalConfig sh_config() {
  TerminalConfig c = TerminalConfig::default_config();
  c.shell = {"/bin/sh"};
  c.home = "/tmp";
  return c;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { velmora::platform::timing::set_scale_for_tests(0.001); }
  void TearDown() override { velmora::platform::timing::set_scale_for_tests(1.0); }
  std::shared_ptr<CapVerifier> verifier = HmacCapVerifier::from_agent_secret(SECRET);
};

// A client drives a login shell end to end: handshake, open with a signed token, input and
// output, resize, ping, close; then a second session is reaped once idle.
TEST_F(ManagerTest, LoginShellSessionEndToEnd) {
  LogCapture logs;
  TerminalConfig config = TerminalConfig::default_config();
  config.home = "/tmp";
  config.idle_ttl = std::chrono::seconds(1000);  // 1 s with the test scale
  TunnelRig rig(config, verifier);
  const auto t = tunnel_id(1);
  ASSERT_TRUE(rig.handshake(t, 7));

  ASSERT_EQ(rig.open(t, "s1", token_for("s1", "jti-1"), 100, 30), 0);
  rig.send(t, AppFrameType::Data, "s1", to_bytes("echo \"SIZE:$(stty size)\"\n"));
  EXPECT_EQ(rig.wait_output(t, "s1", R"(SIZE:(\d+ \d+))"), "30 100");

  // A Resize shorter than 4 bytes is ignored; a full one reaches the shell.
  rig.send(t, AppFrameType::Resize, "s1", Bytes{0, 50, 0});
  rig.send(t, AppFrameType::Data, "s1", to_bytes("echo \"SIZE:$(stty size)\"\n"));
  EXPECT_EQ(rig.wait_output(t, "s1", R"(SIZE:(\d+ \d+))"), "30 100");
  rig.send(t, AppFrameType::Resize, "s1", Bytes{0, 132, 0, 43});
  rig.send(t, AppFrameType::Data, "s1", to_bytes("echo \"SIZE:$(stty size)\"\n"));
  EXPECT_EQ(rig.wait_output(t, "s1", R"(SIZE:(\d+ \d+))"), "43 132");

  rig.send(t, AppFrameType::Ping, "s1", to_bytes("are you there"));
  auto pong = rig.receive_control(t);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->type, AppFrameType::Ping);
  EXPECT_EQ(to_text(pong->session_id), "s1");
  EXPECT_EQ(to_text(pong->payload), "are you there");

  rig.send(t, AppFrameType::Data, "s1", to_bytes("echo \"PID:$$\"\n"));
  const pid_t shell_pid = std::stoi(rig.wait_output(t, "s1", R"(PID:(\d+))"));

  // Close sends nothing back; the session is gone, so Data for it is ignored, and its shell
  // is ended rather than left running unseen.
  rig.send(t, AppFrameType::Close, "s1");
  rig.send(t, AppFrameType::Data, "s1", to_bytes("echo STILL-HERE\n"));
  rig.sync(t);
  const auto deadline = std::chrono::steady_clock::now() + velmora::testing::WAIT_LIMIT;
  while (::kill(shell_pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(::kill(shell_pid, 0), -1) << "shell of the closed session still runs";

  // A session left alone is reaped with a Close; the tunnel follows once idle and empty.
  ASSERT_EQ(rig.open(t, "s2", token_for("s2", "jti-2")), 0);
  auto closed = rig.receive_control(t);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->type, AppFrameType::Close);
  EXPECT_EQ(to_text(closed->session_id), "s2");
  EXPECT_TRUE(closed->payload.empty());
  EXPECT_TRUE(logs.contains("INFO: terminal session s2: reaped after 1000s idle (client gone)"));
  EXPECT_TRUE(wait_log(logs, "INFO: terminal: reaped idle tunnel with no sessions"));
  EXPECT_EQ(rig.controls_.size(), 0u);

  rig.inbound()->close();
  EXPECT_TRUE(rig.result().ok());
}

TEST_F(ManagerTest, OpenAnswersEveryStatusAndKeepsTheLimits) {
  LogCapture logs;
  TunnelRig rig(sh_config(), verifier);
  const auto a = tunnel_id(1), b = tunnel_id(2), c = tunnel_id(3), d = tunnel_id(4), e = tunnel_id(5);
  for (const auto& t : {a, b, c, d}) ASSERT_TRUE(rig.handshake(t));

  // Token problems: a payload too short for a token, a token cut short, a bad signature.
  EXPECT_EQ(rig.open(a, "x", ""), 1);
  rig.send(a, AppFrameType::Open, "x", Bytes{0, 80, 0});
  EXPECT_EQ(to_text(rig.receive_control(a)->payload), std::string(1, '\x01'));
  Bytes cut = open_payload(100, 30, std::string(20, 'a'));
  cut[4] = 0x01;  // claims 500 bytes
  cut[5] = 0xF4;
  rig.send(a, AppFrameType::Open, "x", cut);
  EXPECT_EQ(to_text(rig.receive_control(a)->payload), std::string(1, '\x01'));
  EXPECT_EQ(rig.open(a, "x", make_token("wrong secret", terminal_claims("x", 4102444800, "j"))), 1);

  // Four sessions per tunnel; a fifth is refused, a repeated Open of a live one is fine.
  for (int i = 0; i < 4; ++i) {
    const std::string sid = "a" + std::to_string(i);
    EXPECT_EQ(rig.open(a, sid, token_for(sid, "ja" + std::to_string(i))), 0) << sid;
  }
  EXPECT_EQ(rig.open(a, "a4", token_for("a4", "ja4")), 2);
  EXPECT_EQ(rig.open(a, "a0", ""), 0);
  // Eight over all tunnels.
  for (int i = 0; i < 4; ++i) {
    const std::string sid = "b" + std::to_string(i);
    EXPECT_EQ(rig.open(b, sid, token_for(sid, "jb" + std::to_string(i))), 0) << sid;
  }
  EXPECT_EQ(rig.open(c, "c0", token_for("c0", "jc0")), 3);
  // The token of a refused Open was used up: the same token is refused afterwards.
  EXPECT_EQ(rig.open(c, "c0", token_for("c0", "jc0")), 1);

  // Four tunnels at most; a handshake on a fifth id gets no answer until one is torn down.
  auto init = noise::InitiatorHandshake::create(ByteView(rig.agent_public_key()));
  rig.send_envelope(EnvelopeKind::Handshake, e, 1, *init->write_message(ByteView()));
  rig.sync(a);
  EXPECT_TRUE(logs.contains("WARN: terminal: refusing new tunnel, 4 already connected (max_tunnels)"));
  rig.send_envelope(EnvelopeKind::Teardown, d, 0, {});
  ASSERT_TRUE(rig.handshake(e));
  // Closing a session frees its place.
  rig.send(b, AppFrameType::Close, "b0");
  EXPECT_EQ(rig.open(e, "e0", token_for("e0", "je0")), 0);
}

// A verifier that admits everything and names the token text as the identity.
class IdentityVerifier final : public CapVerifier {
 public:
  bool verify(const Bytes&, const Bytes&) override { return true; }
  std::optional<std::string> identity_of(const Bytes& token) override { return to_text(token); }
};

TEST_F(ManagerTest, TunnelIsBoundToTheFirstIdentity) {
  TunnelRig rig(sh_config(), std::make_shared<IdentityVerifier>());
  const auto t = tunnel_id(9);
  ASSERT_TRUE(rig.handshake(t));
  EXPECT_EQ(rig.open(t, "s1", "alice"), 0);
  EXPECT_EQ(rig.open(t, "s2", "bob"), 4);
  EXPECT_EQ(rig.open(t, "s2", "alice"), 0);
}

TEST_F(ManagerTest, EnvelopeAndTransportFaultsAreLoggedOrDropped) {
  LogCapture logs;
  TunnelRig rig(sh_config(), verifier);
  const auto t = tunnel_id(1);
  ASSERT_TRUE(rig.handshake(t));

  rig.push_raw(Bytes(5, 2));
  // Transport for a tunnel that never shook hands: dropped without a word.
  rig.send_envelope(EnvelopeKind::Transport, tunnel_id(6), 0, Bytes(40, 1));
  // Garbage ciphertext on a live tunnel: logged, tunnel kept.
  rig.send_envelope(EnvelopeKind::Transport, t, 1, Bytes(40, 1));
  rig.sync(t);
  EXPECT_TRUE(logs.contains("WARN: terminal: dropping undecodable envelope: buffer too short: need 22 bytes, got 5"));
  const auto messages = logs.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("WARN: terminal: inbound decrypt failed"); }),
            1);

  // Ping for an unknown session is still echoed; Close for one sends nothing.
  rig.send(t, AppFrameType::Close, "nobody");
  rig.send(t, AppFrameType::Ping, "nobody", to_bytes("p"));
  auto echo = rig.receive_control(t);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->type, AppFrameType::Ping);
  EXPECT_EQ(to_text(echo->session_id), "nobody");

  // A fragment series that outgrows the cap is dropped; the next frame of that key passes alone.
  rig.send(t, AppFrame{AppFrameType::Ping, true, to_bytes("f"), Bytes(60'000, 'x')});
  for (int i = 0; i < 17; ++i) rig.send(t, AppFrame{AppFrameType::Ping, true, to_bytes("f"), Bytes(60'000, 'x')});
  rig.send(t, AppFrame{AppFrameType::Ping, false, to_bytes("f"), to_bytes("alone")});
  auto alone = rig.receive_control(t);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(to_text(alone->payload), "alone");
  EXPECT_TRUE(logs.contains("WARN: terminal: reassembly failed: reassembled frame exceeded cap of 1048576 bytes"));

  // An invalid first handshake message drops the tunnel, sessions included.
  ASSERT_EQ(rig.open(t, "s1", token_for("s1", "j1")), 0);
  rig.send_envelope(EnvelopeKind::Handshake, t, 2, Bytes(10, 0));
  ASSERT_TRUE(rig.handshake(tunnel_id(2)));
  rig.sync(tunnel_id(2));
  bool failed_logged = false;
  for (const auto& m : logs.messages())
    failed_logged |= m.starts_with("WARN: terminal: handshake failed, dropping tunnel: ");
  EXPECT_TRUE(failed_logged);
  ASSERT_TRUE(rig.handshake(t, 3));
  EXPECT_EQ(rig.open(t, "s1", "", 80, 24), 1);  // s1 is not open any more
}

TEST_F(ManagerTest, NewHandshakeKeepsSessionsAndUsesTheNewEpoch) {
  TunnelRig rig(sh_config(), verifier);
  const auto t = tunnel_id(1);
  ASSERT_TRUE(rig.handshake(t, 1));
  ASSERT_EQ(rig.open(t, "s1", token_for("s1", "j1")), 0);
  ASSERT_TRUE(rig.handshake(t, 5));
  rig.send(t, AppFrameType::Data, "s1", to_bytes("echo EPOCH-$((2+3))\n"));
  EXPECT_EQ(rig.wait_output(t, "s1", "EPOCH-5"), "EPOCH-5");  // receive() checks epoch 5
}

TEST_F(ManagerTest, ShellExitClosesTheSessionAndAFailedShellIsLogged) {
  LogCapture logs;
  TerminalConfig config = sh_config();
  TunnelRig rig(config, verifier);
  const auto t = tunnel_id(1);
  ASSERT_TRUE(rig.handshake(t));
  ASSERT_EQ(rig.open(t, "s1", token_for("s1", "j1")), 0);
  rig.send(t, AppFrameType::Data, "s1", to_bytes("exit\n"));
  auto closed = rig.receive_control(t);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->type, AppFrameType::Close);
  EXPECT_EQ(to_text(closed->session_id), "s1");
  EXPECT_FALSE(logs.contains("ERROR"));

  TerminalConfig broken = sh_config();
  broken.shell = {"/no/such/shell"};
  TunnelRig rig2(broken, verifier);
  ASSERT_TRUE(rig2.handshake(t));
  ASSERT_EQ(rig2.open(t, "s\xff", token_for("s\xff", "j2")), 1);  // not UTF-8: no token can name it
  ASSERT_EQ(rig2.open(t, "s2", token_for("s2", "j3")), 0);
  closed = rig2.receive_control(t);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->type, AppFrameType::Close);
  EXPECT_TRUE(wait_log(logs,
                       "ERROR: terminal session s2: shell '/no/such/shell' failed: failed to spawn shell: No such file "
                       "or directory (os error 2)"));
}

TEST_F(ManagerTest, EndsWithTheOutboundChannelOrTheInboundOne) {
  {
    TunnelRig rig(sh_config(), verifier);
    rig.outbound()->close();
    auto init = noise::InitiatorHandshake::create(ByteView(rig.agent_public_key()));
    rig.send_envelope(EnvelopeKind::Handshake, tunnel_id(1), 1, *init->write_message(ByteView()));
    auto r = rig.result();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "outbound channel closed");
  }
  {
    TunnelRig rig(sh_config(), verifier);
    ASSERT_TRUE(rig.handshake(tunnel_id(1)));
    ASSERT_EQ(rig.open(tunnel_id(1), "s1", token_for("s1", "j1")), 0);
    rig.inbound()->close();
    EXPECT_TRUE(rig.result().ok());
  }
}

// Output already queued is joined per session up to the limit and never waits for more.
TEST(CoalesceTest, JoinsQueuedOutputOfOneSession) {
  auto inputs = velmora::platform::make_channel<ManagerInput>(16);
  const auto t = tunnel_id(1);
  const Bytes s1 = to_bytes("s1");
  auto data = [&](std::size_t n, const Bytes& sid) {
    return ManagerInput(SessionEvent{t, sid, framing::TerminalFrame(framing::TerminalFrame::Data{Bytes(n, 'x')})});
  };
  for (std::size_t n : {8192u, 8192u, 8192u, 7232u}) ASSERT_TRUE(inputs->try_send(data(n, s1)));
  std::vector<std::size_t> sizes;
  std::optional<ManagerInput> aside;
  sizes.push_back(manager::coalesce_output(Bytes(8192, 'x'), t, s1, *inputs, aside).size());
  while (auto e = inputs->try_receive()) {
    auto& first = std::get<SessionEvent>(*e).output->data()->bytes;
    sizes.push_back(manager::coalesce_output(std::move(first), t, s1, *inputs, aside).size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
  EXPECT_FALSE(aside.has_value());

  // Another session's output (or anything else) stops the joining and is handed back.
  for (const ManagerInput& other : {data(20, to_bytes("s2")), ManagerInput(ReaperTick{})}) {
    ASSERT_TRUE(inputs->try_send(data(10, s1)));
    ASSERT_TRUE(inputs->try_send(other));
    ASSERT_TRUE(inputs->try_send(data(30, s1)));
    EXPECT_EQ(manager::coalesce_output(Bytes(5, 'x'), t, s1, *inputs, aside).size(), 15u);
    ASSERT_TRUE(aside.has_value());
    EXPECT_EQ(aside->index(), other.index());
    EXPECT_EQ(inputs->size(), 1u);
    inputs->try_receive();
    aside.reset();
  }
}

TEST(TerminalConfigTest, IdleTimeFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    long long seconds;
    const char* warning;  // expected WARN text, nullptr for none
  };
  const Case cases[] = {
      {nullptr, 300, nullptr},
      {"45", 45, nullptr},
      {"  45\t", 45, nullptr},
      {"+45", 45, nullptr},
      {"0", 300, "TERMINAL_IDLE_TTL_SECS=\"0\" is not a positive integer; using default 300s"},
      {"-5", 300, "TERMINAL_IDLE_TTL_SECS=\"-5\" is not a positive integer; using default 300s"},
      {"abc", 300, "TERMINAL_IDLE_TTL_SECS=\"abc\" is not a positive integer; using default 300s"},
      {"", 300, "TERMINAL_IDLE_TTL_SECS=\"\" is not a positive integer; using default 300s"},
      {" 4\"5\n", 300, "TERMINAL_IDLE_TTL_SECS=\" 4\\\"5\\n\" is not a positive integer; using default 300s"},
      {"18446744073709551616", 300,
       "TERMINAL_IDLE_TTL_SECS=\"18446744073709551616\" is not a positive integer; using default 300s"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    if (c.value == nullptr) {
      ::unsetenv("TERMINAL_IDLE_TTL_SECS");
    } else {
      ::setenv("TERMINAL_IDLE_TTL_SECS", c.value, 1);
    }
    const TerminalConfig config = TerminalConfig::default_config();
    EXPECT_EQ(config.idle_ttl, std::chrono::seconds(c.seconds)) << (c.value ? c.value : "unset");
    if (c.warning != nullptr) {
      EXPECT_TRUE(logs.contains(std::string("WARN: ") + c.warning)) << c.value;
    } else {
      EXPECT_TRUE(logs.messages().empty()) << (c.value ? c.value : "unset");
    }
    EXPECT_EQ(config.shell, (std::vector<std::string>{"/bin/bash", "-l"}));
    EXPECT_EQ(config.home, "/root");
    EXPECT_EQ(config.max_sessions, 8u);
    EXPECT_EQ(config.max_sessions_per_tunnel, 4u);
    EXPECT_EQ(config.max_tunnels, 4u);
  }
  ::unsetenv("TERMINAL_IDLE_TTL_SECS");
}

}  // namespace
}  // namespace edge_terminal
