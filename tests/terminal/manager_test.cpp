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

// Sessions are never reaped unless a test sets a shorter idle time (a loaded machine may take
// longer than the scaled default between two steps of a test).
TerminalConfig sh_config() {
  TerminalConfig c = TerminalConfig::default_config();
  c.shell = {"/bin/sh"};
  c.home = "/tmp";
  c.idle_ttl = std::chrono::hours(1000);
  c.session_open_grace = std::chrono::hours(1000);
  return c;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { velmora::platform::timing::set_scale_for_tests(0.001); }
  void TearDown() override { velmora::platform::timing::set_scale_for_tests(1.0); }
  std::shared_ptr<CapVerifier> verifier = HmacCapVerifier::from_agent_secret(SECRET);
};

// A client drives a login shell end to end: handshake, open with a signed token, input and
// output, resize, ping, close; then a session left alone is reaped once idle.
TEST_F(ManagerTest, LoginShellSessionEndToEnd) {
  LogCapture logs;
  TerminalConfig config = TerminalConfig::default_config();
  config.home = "/tmp";
  // A login shell may take seconds to start where the profile does much: never reaped here.
  config.idle_ttl = std::chrono::hours(1000);
  config.session_open_grace = std::chrono::hours(1000);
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

  EXPECT_EQ(rig.controls_.size(), 0u);
  rig.inbound()->close();
  EXPECT_TRUE(rig.result().ok());

  // A session left alone is reaped with a Close; the tunnel follows once idle and empty.
  TerminalConfig short_lived = sh_config();
  // 0.5 s with the test scale; 15 s where the emulator's slowdown stretches it, still inside the
  // rig's wait.
  short_lived.idle_ttl = std::chrono::seconds(500);
  TunnelRig reaping(short_lived, verifier);
  ASSERT_TRUE(reaping.handshake(t));
  ASSERT_EQ(reaping.open(t, "s2", token_for("s2", "jti-2")), 0);
  auto closed = reaping.receive_control(t);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->type, AppFrameType::Close);
  EXPECT_EQ(to_text(closed->session_id), "s2");
  EXPECT_TRUE(closed->payload.empty());
  EXPECT_TRUE(logs.contains("INFO: terminal session s2: reaped after 500s idle (client gone)"));
  EXPECT_TRUE(wait_log(logs, "INFO: terminal: reaped idle tunnel with no sessions"));
  EXPECT_EQ(reaping.controls_.size(), 0u);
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
  // An Open for a session already open is checked like any other: without a token it is
  // refused, with one it answers that the session is open (and starts nothing).
  EXPECT_EQ(rig.open(a, "a0", ""), 1);
  EXPECT_EQ(rig.open(a, "a0", token_for("a0", "ja0-again")), 0);
  // Eight over all tunnels.
  for (int i = 0; i < 4; ++i) {
    const std::string sid = "b" + std::to_string(i);
    EXPECT_EQ(rig.open(b, sid, token_for(sid, "jb" + std::to_string(i))), 0) << sid;
  }
  EXPECT_EQ(rig.open(c, "c0", token_for("c0", "jc0")), 3);
  // The token of a refused Open was used up: the same token is refused afterwards.
  EXPECT_EQ(rig.open(c, "c0", token_for("c0", "jc0")), 1);

  // Four tunnels at most: a fifth takes the place of the oldest one without a session (c).
  ASSERT_TRUE(rig.handshake(e));
  std::string c_hex;
  for (int i = 0; i < 16; ++i) c_hex += "03";
  EXPECT_TRUE(logs.contains("WARN: terminal: 4 tunnels already connected (max_tunnels); dropping tunnel " + c_hex +
                            ", the oldest one without a session"));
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

  // An invalid first handshake message for a new tunnel is logged, and the tunnel not kept.
  rig.send_envelope(EnvelopeKind::Handshake, tunnel_id(7), 2, Bytes(10, 0));
  ASSERT_TRUE(rig.handshake(tunnel_id(2)));
  rig.sync(tunnel_id(2));
  bool failed_logged = false;
  for (const auto& m : logs.messages())
    failed_logged |= m.starts_with("WARN: terminal: handshake failed, dropping tunnel: ");
  EXPECT_TRUE(failed_logged);
}

// The initiator of a handshake is anonymous and the tunnel id travels in clear: a handshake on
// a tunnel that already has a key holder, whoever sends it, never hands the tunnel's sessions
// over. They are closed first (their shells ended), each Close sealed for the key holder they
// belonged to. The new key holder starts with an empty tunnel: without a token of its own it
// can neither open a session under an old id nor feed one, nor read any output; with one, as a
// client that reconnects and shakes hands again, it opens a new session under the new epoch.
TEST_F(ManagerTest, ANewHandshakeNeverHandsOverTheSessionsOfATunnel) {
  TunnelRig rig(sh_config(), verifier);
  const auto t = tunnel_id(1);
  ASSERT_TRUE(rig.handshake(t, 1));
  ASSERT_EQ(rig.open(t, "s1", token_for("s1", "j1")), 0);
  rig.send(t, AppFrameType::Data, "s1", to_bytes("echo \"PID:$$\"\n"));
  const pid_t shell_pid = std::stoi(rig.wait_output(t, "s1", R"(PID:(\d+))"));
  rig.take_output(t, "s1");

  // The rig reads what comes before the answer with the first key holder's keys.
  ASSERT_TRUE(rig.handshake(t, 2));
  ASSERT_EQ(rig.controls_.size(), 1u) << "the first key holder was not told that its session ended";
  EXPECT_EQ(rig.controls_[0].type, AppFrameType::Close);
  EXPECT_EQ(to_text(rig.controls_[0].session_id), "s1");
  rig.controls_.clear();
  // Output the first shell sent before the answer (its prompt may come late) was read with the
  // first key holder's keys and is its own; from here on only the new keys read anything.
  rig.take_output(t, "s1");

  EXPECT_EQ(rig.open(t, "s1", ""), 1);
  rig.send(t, AppFrameType::Data, "s1", to_bytes("echo TAKEN-$((6*7))\n"));
  rig.sync(t);
  EXPECT_EQ(rig.take_output(t, "s1"), "") << "the second key holder got shell output";
  const auto deadline = std::chrono::steady_clock::now() + velmora::testing::WAIT_LIMIT;
  while (::kill(shell_pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(::kill(shell_pid, 0), -1) << "the shell of the first key holder's session still runs";

  ASSERT_EQ(rig.open(t, "s1", token_for("s1", "j2")), 0);
  rig.send(t, AppFrameType::Data, "s1", to_bytes("echo EPOCH-$((1+1))\n"));
  EXPECT_EQ(rig.wait_output(t, "s1", "EPOCH-2"), "EPOCH-2");  // receive() checks epoch 2
  EXPECT_TRUE(rig.controls_.empty());
}

// A Teardown is how a client closes its tunnel, and nothing in it is sealed: whatever its
// payload (none, bytes that open under no key, a sealed message), it ends the tunnel at once,
// its sessions and their shells with it, and frees the tunnel's place. A handshake message
// that is not valid leaves an established tunnel and its sessions as they are.
TEST_F(ManagerTest, ATeardownEndsItsTunnelItsShellsAndFreesItsPlace) {
  enum class Sent { EmptyTeardown, UnsealedTeardown, SealedTeardown, InvalidHandshake };
  struct Case {
    const char* name;
    Sent sent;
    bool ends;
  };
  const Case cases[] = {
      {"teardown without a payload", Sent::EmptyTeardown, true},
      {"teardown with a payload that opens under no key", Sent::UnsealedTeardown, true},
      {"teardown sealed by the key holder", Sent::SealedTeardown, true},
      {"handshake that is no valid first message", Sent::InvalidHandshake, false},
  };
  TerminalConfig config = sh_config();
  config.max_tunnels = 1;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelRig rig(config, verifier);
    const auto t = tunnel_id(1);
    ASSERT_TRUE(rig.handshake(t));
    const std::string sid = "s" + std::to_string(++n);
    ASSERT_EQ(rig.open(t, sid, token_for(sid, std::string("j-") + c.name)), 0);
    rig.send(t, AppFrameType::Data, sid, to_bytes("echo \"PID:$$\"\n"));
    const pid_t shell_pid = std::stoi(rig.wait_output(t, sid, R"(PID:(\d+))"));
    switch (c.sent) {
      case Sent::EmptyTeardown:
        rig.send_envelope(EnvelopeKind::Teardown, t, 1, {});
        break;
      case Sent::UnsealedTeardown:
        rig.send_envelope(EnvelopeKind::Teardown, t, 1, Bytes(40, 7));
        break;
      case Sent::SealedTeardown:
        rig.teardown(t);
        break;
      case Sent::InvalidHandshake:
        rig.send_envelope(EnvelopeKind::Handshake, t, 1, Bytes(10, 0));
        break;
    }
    if (!c.ends) {
      rig.send(t, AppFrameType::Data, sid, to_bytes("echo ALIVE-$((2+2))\n"));
      EXPECT_EQ(rig.wait_output(t, sid, "ALIVE-4"), "ALIVE-4");
      EXPECT_TRUE(rig.controls_.empty());
      EXPECT_EQ(::kill(shell_pid, 0), 0);
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + velmora::testing::WAIT_LIMIT;
    while (::kill(shell_pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(::kill(shell_pid, 0), -1) << "the shell of the torn-down tunnel still runs";
    // The only place is free again: a tunnel whose session still ran would keep it.
    EXPECT_TRUE(rig.handshake(tunnel_id(2))) << "the Teardown did not free the tunnel's place";
  }
}

// Anyone can complete a handshake, and a client that is refused gets no answer at all. So a
// handshake on a new tunnel id while the table is full takes the place of the oldest tunnel
// that holds no session (with a WARN line): handshakes alone never lock a client out. Only
// when every tunnel holds a session is a new one refused.
TEST_F(ManagerTest, AHandshakeFloodLeavesRoomForARealClient) {
  LogCapture logs;
  TunnelRig rig(sh_config(), verifier);
  const auto evictions = [&] {
    std::size_t count = 0;
    for (const auto& m : logs.messages()) {
      count += m.starts_with("WARN: terminal: 4 tunnels already connected (max_tunnels); dropping tunnel ") ? 1 : 0;
    }
    return count;
  };
  // The flood: fresh tunnel ids, never a session.
  for (std::uint8_t i = 10; i < 22; ++i) ASSERT_TRUE(rig.handshake(tunnel_id(i))) << int(i);
  EXPECT_EQ(evictions(), 8u);

  const auto client = tunnel_id(1);
  ASSERT_TRUE(rig.handshake(client));
  ASSERT_EQ(rig.open(client, "s1", token_for("s1", "j-client")), 0);
  // The flood goes on and takes the places of its own tunnels, never the client's.
  for (std::uint8_t i = 30; i < 38; ++i) ASSERT_TRUE(rig.handshake(tunnel_id(i))) << int(i);
  EXPECT_EQ(evictions(), 17u);
  rig.send(client, AppFrameType::Data, "s1", to_bytes("echo ALIVE-$((2+2))\n"));
  EXPECT_EQ(rig.wait_output(client, "s1", "ALIVE-4"), "ALIVE-4");

  // The oldest tunnel without a session went each time: the last three of the flood are left.
  // With a session in each of them too, a new tunnel is refused and its handshake unanswered.
  for (std::uint8_t i = 35; i < 38; ++i) {
    const std::string sid = "f" + std::to_string(i);
    ASSERT_EQ(rig.open(tunnel_id(i), sid, token_for(sid, "j-" + sid)), 0) << int(i);
  }
  auto init = noise::InitiatorHandshake::create(ByteView(rig.agent_public_key()));
  rig.send_envelope(EnvelopeKind::Handshake, tunnel_id(40), 1, *init->write_message(ByteView()));
  rig.sync(client);
  EXPECT_TRUE(logs.contains("WARN: terminal: refusing new tunnel, 4 already connected (max_tunnels)"));
  EXPECT_EQ(evictions(), 17u);
  rig.send(client, AppFrameType::Data, "s1", to_bytes("echo STILL-$((3+4))\n"));
  EXPECT_EQ(rig.wait_output(client, "s1", "STILL-7"), "STILL-7");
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

// A shell that ends while its client's input is still on the way: the input cannot be written
// any more, yet only that session ends (its last output, then its Close); the manager and
// the other tunnel's session go on. The shell reads a little of a flood of input and exits,
// so that most of the flood, and the frame of each case behind it, comes after its end.
TEST_F(ManagerTest, InputForAnEndedShellEndsOnlyThatSession) {
  struct Case {
    const char* name;
    AppFrameType type;
    Bytes payload;
  };
  const Case cases[] = {
      {"data", AppFrameType::Data, to_bytes("x")},
      {"resize", AppFrameType::Resize, Bytes{0, 100, 0, 30}},
  };
  TerminalConfig config = sh_config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelRig rig(config, verifier);
    const auto a = tunnel_id(1), b = tunnel_id(2);
    ASSERT_TRUE(rig.handshake(a));
    ASSERT_TRUE(rig.handshake(b));
    ASSERT_EQ(rig.open(a, "sa", token_for("sa", std::string("ja-") + c.name)), 0);
    ASSERT_EQ(rig.open(b, "sb", token_for("sb", std::string("jb-") + c.name)), 0);

    rig.send(a, AppFrameType::Data, "sa",
             to_bytes("stty raw -echo; echo RE''ADY; head -c 1000 >/dev/null; echo BYE-$((1+1)); exit\n"));
    EXPECT_EQ(rig.wait_output(a, "sa", "READY"), "READY");
    for (int i = 0; i < 500 && !HasFatalFailure(); ++i) rig.send(a, AppFrameType::Data, "sa", Bytes(4000, 'x'));
    rig.send(a, c.type, "sa", c.payload);
    ASSERT_FALSE(HasFatalFailure()) << "the manager ended";

    EXPECT_EQ(rig.wait_output(a, "sa", "BYE-2"), "BYE-2");
    auto closed = rig.receive_control(a);
    ASSERT_TRUE(closed.has_value()) << "no Close for the ended session";
    EXPECT_EQ(closed->type, AppFrameType::Close);
    EXPECT_EQ(to_text(closed->session_id), "sa");

    rig.send(b, AppFrameType::Data, "sb", to_bytes("echo ALIVE-$((2+2))\n"));
    EXPECT_EQ(rig.wait_output(b, "sb", "ALIVE-4"), "ALIVE-4");
  }
}

// A client closes a session and at once opens another under the same id, while the old shell
// is still ending and its output still on the way. The old session's output and end belong to
// it alone: the new session is neither closed by them nor fed the old output.
TEST_F(ManagerTest, ALateEndOrOutputNeverReachesANewerSessionOfTheSameId) {
  velmora::platform::timing::set_scale_for_tests(0.01);
  TerminalConfig config = sh_config();
  TunnelRig rig(config, verifier);
  const auto t = tunnel_id(1);
  ASSERT_TRUE(rig.handshake(t));
  ASSERT_EQ(rig.open(t, "s", token_for("s", "j-old")), 0);
  rig.send(t, AppFrameType::Data, "s", to_bytes("trap '' HUP; while :; do echo OLD-OUTPUT; done\n"));
  EXPECT_EQ(rig.wait_output(t, "s", "OLD-OUTPUT\r?\n"), "OLD-OUTPUT\r\n");

  rig.send(t, AppFrameType::Close, "s");
  ASSERT_EQ(rig.open(t, "s", token_for("s", "j-new")), 0);
  rig.send(t, AppFrameType::Data, "s", to_bytes("echo NEW-$((3+4))\n"));
  std::string seen;
  while (seen.find("NEW-7") == std::string::npos) {
    auto f = rig.receive(t);
    ASSERT_TRUE(f.has_value()) << "no answer from the new session; output so far: " << seen;
    ASSERT_EQ(f->type, AppFrameType::Data) << "the new session got a frame of type " << static_cast<int>(f->type);
    seen += to_text(f->payload);
    ASSERT_EQ(seen.find("OLD-OUTPUT"), std::string::npos) << "the old shell's output reached the new session";
  }
  rig.sync(t);
  for (const auto& f : rig.controls_) EXPECT_NE(f.type, AppFrameType::Close);
}

// Any peer that completes a handshake may open fragment series under many session ids; what a
// tunnel holds over all of them is capped, in bytes and in series (empty fragments hold no
// bytes, yet each opens a series), and passing the cap drops every open series.
TEST_F(ManagerTest, PendingFragmentsOfATunnelAreCapped) {
  struct Case {
    const char* name;
    int series;     // opened under the ids s0, s1, ...
    int fragments;  // per series
    std::size_t fragment_len;
  };
  const Case cases[] = {
      // Eight series of 600,000 bytes each (below the cap of one series) pass 4 MiB together.
      {"bytes", 8, 10, 60'000},
      {"series", static_cast<int>(frame::DEFAULT_MAX_SERIES) + 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    TunnelRig rig(sh_config(), verifier);
    const auto t = tunnel_id(1);
    ASSERT_TRUE(rig.handshake(t));
    for (int series = 0; series < c.series; ++series) {
      for (int i = 0; i < c.fragments; ++i) {
        rig.send(
            t, AppFrame{AppFrameType::Ping, true, to_bytes("s" + std::to_string(series)), Bytes(c.fragment_len, 'x')});
      }
    }
    // The first series went with the others: its closing fragment comes back alone.
    rig.send(t, AppFrame{AppFrameType::Ping, false, to_bytes("s0"), to_bytes("alone")});
    auto echo = rig.receive_control(t);
    ASSERT_TRUE(echo.has_value()) << "the tunnel's core ended";
    EXPECT_EQ(to_text(echo->payload), "alone");
    EXPECT_TRUE(logs.contains("WARN: terminal: reassembly failed: pending fragments exceeded cap of 4194304 bytes or " +
                              std::to_string(frame::DEFAULT_MAX_SERIES) + " series"));

    // Series below the cap still join.
    rig.send(t, AppFrame{AppFrameType::Ping, true, to_bytes("s9"), to_bytes("two ")});
    rig.send(t, AppFrame{AppFrameType::Ping, false, to_bytes("s9"), to_bytes("parts")});
    echo = rig.receive_control(t);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(to_text(echo->payload), "two parts");
  }
}

// A paste into one session never holds up the others. Each session's input waits in a queue of
// its own: a shell that reads takes a paste that fits its queue whole, and one that never reads
// has its session closed, with its Close, once its queue is full. A larger paste than a reading
// shell keeps up with ends either way. Whatever happens to that session, a Ping on another
// tunnel is answered meanwhile, and the session on that tunnel goes on.
TEST_F(ManagerTest, APasteIntoOneSessionNeverHoldsUpTheOthers) {
  enum class Outcome { WholePaste, Closed, WholePasteOrClosed };
  struct Case {
    const char* name;
    const char* program;
    std::size_t paste;  // bytes
    Outcome outcome;
  };
  const Case cases[] = {
      {"cat, a paste that fits its queue", "stty -echo; exec cat\n", manager::SESSION_INPUT_BYTES / 2,
       Outcome::WholePaste},
      {"cat, 6 MB", "stty -echo; exec cat\n", 6'000'000, Outcome::WholePasteOrClosed},
      {"a program that never reads its input", "exec sleep 1000\n", 2 * manager::SESSION_INPUT_BYTES, Outcome::Closed},
  };
  // Lines in Data frames of up to 16 KiB; the last line marks the end.
  const std::string line = std::string(99, 'x') + "\n";
  std::string chunk;
  while (chunk.size() + line.size() <= 16'384) chunk += line;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    TunnelRig rig(sh_config(), verifier);
    const auto a = tunnel_id(1), b = tunnel_id(2);
    ASSERT_TRUE(rig.handshake(a));
    ASSERT_TRUE(rig.handshake(b));
    ASSERT_EQ(rig.open(a, "paste", token_for("paste", std::string("ja-") + c.name)), 0);
    ASSERT_EQ(rig.open(b, "other", token_for("other", std::string("jb-") + c.name)), 0);
    rig.send(a, AppFrameType::Data, "paste", to_bytes(std::string("echo RE''ADY; ") + c.program));
    EXPECT_EQ(rig.wait_output(a, "paste", "READY"), "READY");

    for (std::size_t sent = 0; sent < c.paste && !HasFatalFailure(); sent += chunk.size()) {
      rig.send(a, AppFrameType::Data, "paste", to_bytes(chunk));
    }
    rig.send(a, AppFrameType::Data, "paste", to_bytes("END-OF-PASTE\n"));
    ASSERT_FALSE(HasFatalFailure()) << "the paste could not be handed to the manager";
    rig.sync(b);

    // Until cat's copy of the end line has come back (the terminal does not echo: under load it
    // may drop echoes it cannot write) or the session's Close has come.
    const std::string end = "END-OF-PASTE";
    std::string tail = rig.take_output(a, "paste");
    bool closed = false;
    while (!closed) {
      if (tail.find(end) != std::string::npos) break;
      if (tail.size() >= end.size()) tail.erase(0, tail.size() - (end.size() - 1));
      auto f = rig.receive(a);
      ASSERT_TRUE(f.has_value()) << "neither the whole paste nor a Close came back";
      if (f->type == AppFrameType::Data) {
        tail += to_text(f->payload);
      } else {
        ASSERT_EQ(f->type, AppFrameType::Close);
        EXPECT_EQ(to_text(f->session_id), "paste");
        closed = true;
      }
    }
    if (c.outcome == Outcome::WholePaste) {
      EXPECT_FALSE(closed) << "the session of a reading shell was closed";
    }
    if (c.outcome == Outcome::Closed) {
      EXPECT_TRUE(closed) << "no Close for the session whose input queue overflowed";
    }
    EXPECT_EQ(closed, logs.contains("WARN: terminal session paste: input queue full; session closed"));

    rig.send(b, AppFrameType::Data, "other", to_bytes("echo ALIVE-$((2+2))\n"));
    EXPECT_EQ(rig.wait_output(b, "other", "ALIVE-4"), "ALIVE-4");
  }
}

// Anyone can complete a handshake, but only a token opens a session. A tunnel that has opened
// no session soon after its first handshake is reaped, however busy it keeps itself with Pings
// or with new handshakes, so tunnels without a token cannot hold the places of all tunnels; one
// with a session stays.
TEST_F(ManagerTest, ATunnelThatOpensNoSessionSoonAfterItsHandshakeIsReaped) {
  LogCapture logs;
  TerminalConfig config = sh_config();
  config.session_open_grace = std::chrono::seconds(100);  // 100 ms at the test scale
  TunnelRig rig(config, verifier);
  const auto a = tunnel_id(1), b = tunnel_id(2), c = tunnel_id(3), d = tunnel_id(4), e = tunnel_id(5);
  for (const auto& t : {a, b, c, d}) ASSERT_TRUE(rig.handshake(t));
  ASSERT_EQ(rig.open(a, "s1", token_for("s1", "j1")), 0);

  const std::string reaped = "INFO: terminal: reaped tunnel that opened no session within 100s of its handshake";
  const auto times_reaped = [&] {
    const auto messages = logs.messages();
    return std::count(messages.begin(), messages.end(), reaped);
  };
  const auto deadline = std::chrono::steady_clock::now() + velmora::testing::WAIT_LIMIT;
  while (times_reaped() < 3 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& t : {b, d}) rig.send(t, AppFrameType::Ping, "p", to_bytes("still here"));
    ASSERT_TRUE(rig.handshake(c));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(times_reaped(), 3);
  ASSERT_TRUE(rig.handshake(e));
  rig.send(a, AppFrameType::Data, "s1", to_bytes("echo ALIVE-$((2+2))\n"));
  EXPECT_EQ(rig.wait_output(a, "s1", "ALIVE-4"), "ALIVE-4");
}

// A Ping joined from fragments may be too large to echo in one Noise message. Its echo is
// dropped; the tunnel, and every other, goes on.
TEST_F(ManagerTest, APingTooLargeToEchoIsDropped) {
  LogCapture logs;
  TunnelRig rig(sh_config(), verifier);
  const auto t = tunnel_id(1);
  ASSERT_TRUE(rig.handshake(t));
  rig.send(t, AppFrame{AppFrameType::Ping, true, to_bytes("p"), Bytes(40'000, 'x')});
  rig.send(t, AppFrame{AppFrameType::Ping, false, to_bytes("p"), Bytes(40'000, 'x')});
  rig.sync(t);
  EXPECT_TRUE(logs.contains("WARN: terminal: ping of 80000 bytes is too large to echo; dropped"));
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
  sizes.push_back(manager::coalesce_output(Bytes(8192, 'x'), t, s1, 0, *inputs, aside).size());
  while (auto e = inputs->try_receive()) {
    auto& first = std::get<SessionEvent>(*e).output->data()->bytes;
    sizes.push_back(manager::coalesce_output(std::move(first), t, s1, 0, *inputs, aside).size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
  EXPECT_FALSE(aside.has_value());

  // Another session's output, that of an earlier session under the same id, or anything else
  // stops the joining and is handed back.
  const ManagerInput earlier_session(
      SessionEvent{t, s1, framing::TerminalFrame(framing::TerminalFrame::Data{Bytes(20, 'y')}), 7});
  for (const ManagerInput& other : {data(20, to_bytes("s2")), earlier_session, ManagerInput(ReaperTick{})}) {
    ASSERT_TRUE(inputs->try_send(data(10, s1)));
    ASSERT_TRUE(inputs->try_send(other));
    ASSERT_TRUE(inputs->try_send(data(30, s1)));
    EXPECT_EQ(manager::coalesce_output(Bytes(5, 'x'), t, s1, 0, *inputs, aside).size(), 15u);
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
