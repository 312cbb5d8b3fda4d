// The agent's Noise responder with the calling order the session manager uses, the
// transport's exactly-once-in-order rule and the failures of each step.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "terminal/noise.hpp"

namespace edge_terminal::noise {
namespace {

// Tests the agent's Noise responder and the transport sessions it yields. handshake() runs one
// full exchange in the agent's order and returns both ends. The tests then seal on one end and
// open on the other. Table-driven cases feed bad input to a responder or to an agent session and
// check the exact error text. A failed handshake step ends that handshake. A failed transport open
// leaves the session able to open the next genuine message. Each case builds its own responder or
// tunnel, so no failure carries into the next case.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Both ends of one handshake; only these two sessions can open each other's messages, as
// TwoHandshakesOnOneKeyGiveUnrelatedSessions shows.
struct Tunnel {
  NoiseSession client;
  NoiseSession agent;
};

// A full handshake the way the agent runs it: responder built on the static key, the
// initiator's message read and its payload dropped, an empty answer, then transport.
Tunnel handshake(const AgentKeypair& agent_keys) {
  // The initiator needs only the agent's public key and the responder only the private key, as in
  // real use.
  auto init = InitiatorHandshake::create(agent_keys.public_key);
  auto resp = ResponderHandshake::create(agent_keys.private_key);
  EXPECT_TRUE(init && resp);
  auto m1 = init->write_message(text("hello agent"));
  EXPECT_TRUE(m1);
  auto read = resp->read_initiator_msg(*m1);
  // gtest evaluates the streamed message only when the check fails, so error() is read only on a
  // failed result.
  EXPECT_TRUE(read) << read.error().to_string();
  auto m2 = resp->write_response_msg();
  EXPECT_TRUE(m2);
  EXPECT_EQ(m2->size(), DH_LEN + TAG_LEN);  // ephemeral key and the tag of an empty payload
  auto payload = init->read_message(*m2);
  EXPECT_TRUE(payload);
  EXPECT_TRUE(payload->empty());
  // into_transport takes the handshake as an rvalue, so each handshake object is spent here and
  // must not be used again.
  auto client = std::move(*init).into_transport();
  auto agent = std::move(*resp).into_transport();
  EXPECT_TRUE(client && agent);
  return Tunnel{std::move(*client), std::move(*agent)};
}

// Every call generates a new pair, so tests that call it never share a static key.
AgentKeypair fresh_keys() {
  auto keys = generate_keypair();
  EXPECT_TRUE(keys);
  return *keys;
}

TEST(NoiseKeypair, GeneratesDistinctX25519Pairs) {
  const AgentKeypair a = fresh_keys();
  const AgentKeypair b = fresh_keys();
  ASSERT_EQ(a.public_key.size(), 32u);
  ASSERT_EQ(a.private_key.size(), 32u);
  EXPECT_NE(a.private_key, b.private_key);
  EXPECT_NE(a.public_key, b.public_key);
  // Recomputing the public key from the private one shows the two halves belong together.
  auto derived = public_key_of(a.private_key);
  ASSERT_TRUE(derived);
  EXPECT_EQ(*derived, a.public_key);
}

TEST(NoiseErrorText, ShowsBothVariants) {
  // An XX pattern name is refused as invalid params, a different error kind from the library
  // failures shown below.
  auto bad_name = parse_protocol_name("Noise_XX_25519_ChaChaPoly_BLAKE2s");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().kind(), NoiseError::Kind::InvalidParams);
  EXPECT_EQ(bad_name.error().to_string(), "invalid noise params");
  // Library errors are shown with a "noise: " prefix in front of the given text.
  EXPECT_EQ(NoiseError::library("decryption failed").to_string(), "noise: decryption failed");
}

TEST(NoiseHandshake, BothSidesAgreeAndTrafficFlowsBothWays) {
  const AgentKeypair keys = fresh_keys();
  Tunnel t = handshake(keys);
  // Both ends derive the same hash from the same transcript, HASH_LEN bytes long.
  EXPECT_EQ(t.client.handshake_hash(), t.agent.handshake_hash());
  EXPECT_EQ(t.client.handshake_hash().size(), HASH_LEN);

  // Three rounds, each going up and then down, check that both directions keep working in turn.
  for (int round = 0; round < 3; ++round) {
    const Bytes up = text("ls -l " + std::to_string(round));
    auto ct = t.client.seal(up);
    ASSERT_TRUE(ct);
    // Sealing adds exactly TAG_LEN bytes; "ls -l 0" has 7 bytes, so its ciphertext has 7 +
    // TAG_LEN.
    EXPECT_EQ(ct->size(), up.size() + TAG_LEN);
    auto pt = t.agent.open(*ct);
    ASSERT_TRUE(pt) << pt.error().to_string();
    EXPECT_EQ(*pt, up);

    const Bytes down = text("total " + std::to_string(round));
    auto back = t.agent.seal(down);
    ASSERT_TRUE(back);
    auto got = t.client.open(*back);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, down);
  }
}

TEST(NoiseHandshake, TwoHandshakesOnOneKeyGiveUnrelatedSessions) {
  const AgentKeypair keys = fresh_keys();
  Tunnel first = handshake(keys);
  Tunnel second = handshake(keys);
  // Each handshake uses new ephemeral keys, so the same static key still gives different hashes.
  EXPECT_NE(first.agent.handshake_hash(), second.agent.handshake_hash());
  auto ct = first.client.seal(text("for the first tunnel"));
  ASSERT_TRUE(ct);
  // A message from one tunnel does not open in the other.
  EXPECT_FALSE(second.agent.open(*ct));
}

// Initiator message rejected by the responder, for the reasons a client can cause.
struct RejectedInitiatorCase {
  // Label shown by SCOPED_TRACE when a case fails.
  const char* name;
  // Builds the bytes to feed the responder from the agent's own keys.
  std::function<Bytes(const AgentKeypair& agent)> message;
  // Exact to_string() text the responder must report.
  const char* error;
};

// The responder in these tests is created with no prologue, so a non-empty prologue here makes the
// two transcripts differ.
Bytes first_message(ByteView responder_public, ByteView prologue = {}) {
  auto init = InitiatorHandshake::create(responder_public, prologue);
  EXPECT_TRUE(init);
  auto m = init->write_message(text("payload"));
  EXPECT_TRUE(m);
  return *m;
}

TEST(NoiseHandshake, ResponderRejectsBadInitiatorMessages) {
  const std::vector<RejectedInitiatorCase> cases = {
      {"addressed to another device's key", [](const AgentKeypair&) { return first_message(fresh_keys().public_key); },
       "noise: decryption failed"},
      {"different prologue", [](const AgentKeypair& a) { return first_message(a.public_key, text("other prologue")); },
       "noise: decryption failed"},
      {"payload bit flipped",
       [](const AgentKeypair& a) {
         Bytes m = first_message(a.public_key);
         // Flipping a bit at the end of the message breaks authentication of the encrypted
         // payload.
         m.back() ^= 0x01;
         return m;
       },
       "noise: decryption failed"},
      {"ephemeral key bit flipped",
       [](const AgentKeypair& a) {
         Bytes m = first_message(a.public_key);
         // The message starts with the ephemeral key, so this changes the key agreement result and
         // decryption fails.
         m[0] ^= 0x80;
         return m;
       },
       "noise: decryption failed"},
      // An all-zero ephemeral is a low-order point: the DH result would be zero.
      {"low-order ephemeral key",
       [](const AgentKeypair& a) {
         Bytes m = first_message(a.public_key);
         // Zeroes the whole leading ephemeral key, DH_LEN bytes.
         std::fill(m.begin(), m.begin() + DH_LEN, 0);
         return m;
       },
       "noise: key agreement failed"},
      {"empty", [](const AgentKeypair&) { return Bytes{}; }, "noise: handshake message too short"},
      {"key only, no tag", [](const AgentKeypair& a) { return Bytes(a.public_key); },
       "noise: handshake message too short"},
      {"one byte short of key and tag",
       [](const AgentKeypair& a) {
         Bytes m = first_message(a.public_key);
         // DH_LEN + TAG_LEN is the shortest valid message, one with an empty payload; one byte
         // less must be refused before any crypto runs.
         m.resize(DH_LEN + TAG_LEN - 1);
         return m;
       },
       "noise: handshake message too short"},
      {"longer than a Noise message", [](const AgentKeypair&) { return Bytes(MAX_MESSAGE_LEN + 1, 0x42); },
       "noise: message too long"},
  };
  const AgentKeypair keys = fresh_keys();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new responder per case, because a failed read ends that handshake.
    auto resp = ResponderHandshake::create(keys.private_key);
    ASSERT_TRUE(resp);
    auto r = resp->read_initiator_msg(c.message(keys));
    ASSERT_FALSE(r);
    // Every rejection here is a Library-kind error; the kind and the text are both checked.
    EXPECT_EQ(r.error().kind(), NoiseError::Kind::Library);
    EXPECT_EQ(r.error().to_string(), c.error);
    // A failed handshake goes no further.
    EXPECT_FALSE(resp->write_response_msg());
    EXPECT_FALSE(std::move(*resp).into_transport());
  }
}

TEST(NoiseHandshake, StepsOutOfOrderFail) {
  const AgentKeypair keys = fresh_keys();
  {
    auto resp = ResponderHandshake::create(keys.private_key);
    ASSERT_TRUE(resp);
    // Writing the response before any initiator message was read is refused.
    auto early = resp->write_response_msg();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().to_string(), "noise: handshake message out of order");
    // Transport is refused while the handshake is unfinished.
    auto not_done = std::move(*resp).into_transport();
    ASSERT_FALSE(not_done);
    EXPECT_EQ(not_done.error().to_string(), "noise: handshake not finished");
  }
  {
    // A second initiator message is refused once the first was read.
    auto resp = ResponderHandshake::create(keys.private_key);
    ASSERT_TRUE(resp);
    const Bytes m1 = first_message(keys.public_key);
    ASSERT_TRUE(resp->read_initiator_msg(m1));
    // Reading the same message a second time is refused, because the responder has already moved
    // past that step.
    EXPECT_FALSE(resp->read_initiator_msg(m1));
  }
}

TEST(NoiseHandshake, ResponderNeedsA32BytePrivateKey) {
  for (std::size_t len : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    // The filler byte does not matter: only the length is checked. Lengths 31 and 33 are one byte
    // either side of 32.
    auto resp = ResponderHandshake::create(Bytes(len, 7));
    ASSERT_FALSE(resp) << len;
    EXPECT_EQ(resp.error().to_string(), "noise: invalid private key length");
  }
}

TEST(NoiseTransport, SizeLimits) {
  Tunnel t = handshake(fresh_keys());
  auto empty = t.agent.seal(Bytes{});
  ASSERT_TRUE(empty);
  // An empty plaintext still carries a tag, so the ciphertext is TAG_LEN bytes.
  EXPECT_EQ(empty->size(), TAG_LEN);
  auto opened = t.client.open(*empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  auto largest = t.agent.seal(Bytes(MAX_PLAINTEXT_LEN, 0xab));
  ASSERT_TRUE(largest);
  // MAX_PLAINTEXT_LEN + TAG_LEN equals MAX_MESSAGE_LEN, so the largest plaintext fills a Noise
  // message exactly.
  EXPECT_EQ(largest->size(), MAX_MESSAGE_LEN);
  auto back = t.client.open(*largest);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), MAX_PLAINTEXT_LEN);

  auto too_large = t.agent.seal(Bytes(MAX_PLAINTEXT_LEN + 1, 0xab));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().to_string(), "noise: message too long");

  // Anything shorter than a tag cannot be a message: lengths 0, 1 and TAG_LEN - 1 all fail.
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, TAG_LEN - 1}) {
    auto short_ct = t.client.open(Bytes(len, 0));
    ASSERT_FALSE(short_ct) << len;
    EXPECT_EQ(short_ct.error().to_string(), "noise: message too short");
  }
  EXPECT_FALSE(t.client.open(Bytes(MAX_MESSAGE_LEN + 1, 0)));

  // Too-small output buffers are refused, not overrun.
  std::array<std::uint8_t, TAG_LEN + 3> out{};
  // "four" needs TAG_LEN + 4 bytes, but out holds TAG_LEN + 3, one byte short.
  auto no_room = t.agent.seal_into(text("four"), out);
  ASSERT_FALSE(no_room);
  EXPECT_EQ(no_room.error().to_string(), "noise: output buffer too small");
}

// Each message opens once and in order. A message that fails leaves the receiving side
// where it was: the next genuine message still opens.
struct TransportAttack {
  // Label shown by SCOPED_TRACE.
  const char* name;
  // Given the client's sealed m0, m1, m2, feeds the agent something that must fail, and
  // returns the index of the next genuine message the agent should accept.
  std::function<std::size_t(NoiseSession& agent, const std::vector<Bytes>& sealed)> attack;
};

TEST(NoiseTransport, ReplayedReorderedOrTamperedMessagesFailWithoutLosingSync) {
  const std::vector<TransportAttack> attacks = {
      {"replay",
       [](NoiseSession& agent, const std::vector<Bytes>& m) {
         // m0 opens once, so the replay fails; the next genuine message is m1, index 1.
         EXPECT_TRUE(agent.open(m[0]));
         auto again = agent.open(m[0]);
         EXPECT_FALSE(again);
         return std::size_t{1};
       }},
      {"reorder",
       [](NoiseSession& agent, const std::vector<Bytes>& m) {
         // m1 before m0 fails; the agent still expects m0, index 0.
         EXPECT_FALSE(agent.open(m[1]));
         return std::size_t{0};
       }},
      {"skip ahead",
       [](NoiseSession& agent, const std::vector<Bytes>& m) {
         EXPECT_FALSE(agent.open(m[2]));
         return std::size_t{0};
       }},
      {"body bit flipped",
       [](NoiseSession& agent, const std::vector<Bytes>& m) {
         Bytes bad = m[0];
         bad[0] ^= 0x01;
         EXPECT_FALSE(agent.open(bad));
         return std::size_t{0};
       }},
      {"tag bit flipped",
       [](NoiseSession& agent, const std::vector<Bytes>& m) {
         Bytes bad = m[0];
         bad.back() ^= 0x80;
         EXPECT_FALSE(agent.open(bad));
         return std::size_t{0};
       }},
      {"truncated",
       [](NoiseSession& agent, const std::vector<Bytes>& m) {
         // Drops the last byte, which is part of the tag.
         Bytes bad(m[0].begin(), m[0].end() - 1);
         EXPECT_FALSE(agent.open(bad));
         return std::size_t{0};
       }},
      {"extended",
       [](NoiseSession& agent, const std::vector<Bytes>& m) {
         Bytes bad = m[0];
         bad.push_back(0);
         EXPECT_FALSE(agent.open(bad));
         return std::size_t{0};
       }},
      {"own message reflected back",
       [](NoiseSession& agent, const std::vector<Bytes>&) {
         // The agent sealed this message for the other direction, so it cannot open it itself.
         auto mine = agent.seal(text("output"));
         EXPECT_TRUE(mine);
         EXPECT_FALSE(agent.open(*mine));
         return std::size_t{0};
       }},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    // A new tunnel per attack, so one attack cannot affect the next.
    Tunnel t = handshake(fresh_keys());
    std::vector<Bytes> sealed;
    for (int i = 0; i < 3; ++i) {
      auto ct = t.client.seal(text("message " + std::to_string(i)));
      ASSERT_TRUE(ct);
      sealed.push_back(*ct);
    }
    const std::size_t next = a.attack(t.agent, sealed);
    // From the index the attack returned, every remaining genuine message must open in order with
    // its own text.
    for (std::size_t i = next; i < sealed.size(); ++i) {
      auto pt = t.agent.open(sealed[i]);
      ASSERT_TRUE(pt) << "message " << i << ": " << pt.error().to_string();
      EXPECT_EQ(*pt, text("message " + std::to_string(i)));
    }
  }
}

TEST(NoiseTransport, FailedOpenLeavesNoPlaintextInTheCallersBuffer) {
  Tunnel t = handshake(fresh_keys());
  auto ct = t.client.seal(text("secret keystrokes"));
  ASSERT_TRUE(ct);
  (*ct)[ct->size() - 1] ^= 1;
  // Filled with 0xee so any byte that open_into writes, or leaves untouched, is visible.
  Bytes out(ct->size() - TAG_LEN, 0xee);
  auto r = t.agent.open_into(*ct, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "noise: decryption failed");
  // On failure the buffer is zeroed, not left holding decrypted bytes.
  EXPECT_EQ(out, Bytes(out.size(), 0));
}

// Random bytes never pass for a handshake or transport message, and do not disturb the
// session for the genuine message that follows.
TEST(NoiseTransport, RandomInputIsNeverAccepted) {
  const AgentKeypair keys = fresh_keys();
  Tunnel t = handshake(keys);
  // A fixed seed makes the 2000 inputs the same on every run.
  std::mt19937 rng(7);
  // Lengths from 0 to 120 cover messages that are too short and messages of plausible size.
  std::uniform_int_distribution<int> len_dist(0, 120);
  for (int i = 0; i < 2000; ++i) {
    Bytes junk(static_cast<std::size_t>(len_dist(rng)));
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    // A new responder each time, since one failed read ends a handshake.
    auto resp = ResponderHandshake::create(keys.private_key);
    ASSERT_TRUE(resp);
    ASSERT_FALSE(resp->read_initiator_msg(junk));
    // The same agent session takes every junk input, so a failure that moved its state would show
    // up below.
    ASSERT_FALSE(t.agent.open(junk));
  }
  // The genuine message still opens after 2000 failures.
  auto ct = t.client.seal(text("still in step"));
  ASSERT_TRUE(ct);
  auto pt = t.agent.open(*ct);
  ASSERT_TRUE(pt);
  EXPECT_EQ(*pt, text("still in step"));
}

}  // namespace
}  // namespace edge_terminal::noise
