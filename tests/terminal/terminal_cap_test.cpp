/*
 * Tests an HMAC-based capability verifier for terminal sessions. They cover its key derivation,
 * checked against an independent HKDF-SHA256 computation, and its one-time acceptance of each
 * token id until that token's expiry. They also cover the pruning of expired ids, the refusal of
 * malformed or wrongly signed tokens, byte-exact session id matching, and a race where eight
 * threads check one token. A Fixture pairs a verifier with an atomic clock that tests assign to,
 * so expiry is judged against a time the test controls. Tokens are built by shared test helpers
 * from a secret, a claims JSON text and an optional header text.
 */
#include "parts/terminal_cap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/encoding.hpp"
#include "tests/terminal/tokens.hpp"

namespace velmora::parts::terminal_cap {
namespace {

using edge_terminal::Bytes;
using velmora::testing::b64url;
using velmora::testing::make_token;
using velmora::testing::terminal_claims;
using velmora::testing::token_signature;

constexpr const char* SECRET = "agent-secret-for-tests";
// Fixed Unix time in seconds that every Fixture clock starts at; each expiry in the tests is
// written as an offset from it.
constexpr std::int64_t NOW = 1'800'000'000;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Fixture {
  // Atomic because the concurrency test calls the verifier, and so this clock, from several
  // threads at once.
  std::atomic<std::int64_t> now{NOW};
  // The clock callback captures this, so assigning f.now moves the time this verifier sees on its
  // next check.
  std::shared_ptr<HmacCapVerifier> verifier = HmacCapVerifier::from_agent_secret(SECRET, [this] { return now.load(); });
  bool verify(const std::string& sid, const std::string& token) { return verifier->verify(bytes(sid), bytes(token)); }
};

TEST(HmacCapVerifierTest, KeyIsHkdfSha256OfTheSecretWithTheTokenLabel) {
  // Independent derivation: RFC 5869 extract with a zero salt, then one expand block.
  std::array<unsigned char, 32> zero_salt{};
  std::array<unsigned char, 32> prk{};
  unsigned int len = 0;
  const std::string secret = SECRET;
  HMAC(EVP_sha256(), zero_salt.data(), 32, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
       prk.data(), &len);
  // Expand input is the label followed by the counter byte 1; one block T(1) suffices because the
  // 32-byte key equals the SHA-256 output length.
  const std::string info = std::string("terminal-cap-token") + '\x01';
  std::array<unsigned char, 32> okm{};
  HMAC(EVP_sha256(), prk.data(), 32, reinterpret_cast<const unsigned char*>(info.data()), info.size(), okm.data(),
       &len);
  const auto key = HmacCapVerifier::derive_key(SECRET);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), okm.begin()));
  // A different secret must yield a different key, so the derivation really depends on its input.
  EXPECT_NE(HmacCapVerifier::derive_key("other secret"), key);
}

TEST(HmacCapVerifierTest, AcceptsAGoodTokenOnceOnly) {
  Fixture f;
  const auto token = make_token(SECRET, terminal_claims("s1", NOW + 60, "j1"));
  EXPECT_TRUE(f.verify("s1", token));
  // Replaying the same token fails because its jti "j1" is still remembered.
  EXPECT_FALSE(f.verify("s1", token));
  // Another token with the same id is refused until the first one has expired.
  const auto same_jti = make_token(SECRET, terminal_claims("s1", NOW + 600, "j1"));
  EXPECT_FALSE(f.verify("s1", same_jti));
  // At NOW + 60 the first token's exp equals now, so it counts as expired and "j1" is forgotten;
  // same_jti, valid until NOW + 600, is then accepted.
  f.now = NOW + 60;
  EXPECT_TRUE(f.verify("s1", same_jti));
}

// Trace: "a" expires at NOW + 5 and "b" at NOW + 50; at NOW + 10 only "a" is stale, and it is
// dropped only when the accepted "c" arrives.
TEST(HmacCapVerifierTest, ExpiredTokenIdsAreForgottenAtTheNextAcceptedCheck) {
  Fixture f;
  ASSERT_TRUE(f.verify("s", make_token(SECRET, terminal_claims("s", NOW + 5, "a"))));
  ASSERT_TRUE(f.verify("s", make_token(SECRET, terminal_claims("s", NOW + 50, "b"))));
  EXPECT_EQ(f.verifier->remembered(), 2u);
  f.now = NOW + 10;
  // A refused token takes no lock and prunes nothing.
  EXPECT_FALSE(f.verify("s", make_token(SECRET, terminal_claims("other", NOW + 50, "c"))));
  EXPECT_EQ(f.verifier->remembered(), 2u);
  ASSERT_TRUE(f.verify("s", make_token(SECRET, terminal_claims("s", NOW + 50, "c"))));
  EXPECT_EQ(f.verifier->remembered(), 2u);  // "a" gone, "c" added
}

TEST(HmacCapVerifierTest, RefusesEveryDefect) {
  const std::string good_claims = terminal_claims("s1", NOW + 60, "j");
  const std::string signed_part = b64url("{}") + "." + b64url(good_claims);
  const std::string sig = token_signature(SECRET, signed_part);
  const std::string std_b64_sig = platform::encoding::base64_encode(sig);  // padded, '+' and '/'
  // The last character with a spare low bit set: decodes to the same bytes when bits are ignored.
  std::string stray_bits = b64url(sig);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  stray_bits.back() = alphabet[alphabet.find(stray_bits.back()) | 1];
  // Only meaningful when the standard form really uses '+' or '/'.
  EXPECT_NE(std_b64_sig.find_first_of("+/"), std::string::npos);
  struct Case {
    const char* name;
    std::string sid;
    std::string token;
    bool accepted;
  };
  // The cases show that exp must be a plain integer strictly greater than now (NOW itself is
  // refused). svc must be exactly "terminal", and sid and jti must be text. The signature must be
  // unpadded base64url of all 32 bytes, and the token must have exactly three parts.
  const std::vector<Case> cases = {
      {"good", "s1", make_token(SECRET, good_claims), true},
      {"empty header part", "s1", make_token(SECRET, good_claims, ""), true},
      {"extra claims and any header", "s1",
       make_token(SECRET, R"({"svc":"terminal","exp":1800000060,"sid":"s1","jti":"j","x":[1,{}]})", "%%not b64%%"),
       true},
      {"exp one second ahead", "s1", make_token(SECRET, terminal_claims("s1", NOW + 1, "j")), true},
      {"exp equal to now", "s1", make_token(SECRET, terminal_claims("s1", NOW, "j")), false},
      {"exp in the past", "s1", make_token(SECRET, terminal_claims("s1", NOW - 1, "j")), false},
      {"exp with fraction", "s1", make_token(SECRET, R"({"svc":"terminal","exp":1800000060.0,"sid":"s1","jti":"j"})"),
       false},
      {"exp with exponent", "s1", make_token(SECRET, R"({"svc":"terminal","exp":18e8,"sid":"s1","jti":"j"})"), false},
      {"exp as text", "s1", make_token(SECRET, R"({"svc":"terminal","exp":"1800000060","sid":"s1","jti":"j"})"), false},
      {"exp above int64", "s1",
       make_token(SECRET, R"({"svc":"terminal","exp":9223372036854775808,"sid":"s1","jti":"j"})"), false},
      {"exp missing", "s1", make_token(SECRET, R"({"svc":"terminal","sid":"s1","jti":"j"})"), false},
      {"other session", "s2", make_token(SECRET, good_claims), false},
      {"svc in other case", "s1", make_token(SECRET, R"({"svc":"Terminal","exp":1800000060,"sid":"s1","jti":"j"})"),
       false},
      {"svc missing", "s1", make_token(SECRET, R"({"exp":1800000060,"sid":"s1","jti":"j"})"), false},
      {"jti not text", "s1", make_token(SECRET, R"({"svc":"terminal","exp":1800000060,"sid":"s1","jti":7})"), false},
      {"sid not text", "s1", make_token(SECRET, R"({"svc":"terminal","exp":1800000060,"sid":1,"jti":"j"})"), false},
      {"claims are an array", "s1", make_token(SECRET, R"(["terminal"])"), false},
      {"claims are a JSON text", "s1", make_token(SECRET, R"("terminal")"), false},
      {"claims not JSON", "s1", make_token(SECRET, "svc=terminal"), false},
      {"signed with another secret", "s1", make_token("another secret", good_claims), false},
      {"signature padded", "s1", signed_part + "." + b64url(sig) + "=", false},
      {"signature in standard alphabet", "s1", signed_part + "." + std_b64_sig, false},
      {"signature truncated", "s1", signed_part + "." + b64url(sig.substr(0, 31)), false},
      {"signature with stray low bits", "s1", signed_part + "." + stray_bits, false},
      {"two parts", "s1", signed_part, false},
      {"four parts", "s1", signed_part + "." + b64url(sig) + ".x", false},
  };
  for (const auto& c : cases) {
    Fixture f;  // fresh token-id memory per case
    EXPECT_EQ(f.verify(c.sid, c.token), c.accepted) << c.name;
  }
}

// Shows that the header is checked as text even though only the claims decide acceptance.
TEST(HmacCapVerifierTest, NotUtf8TokenIsRefusedEvenWhenTheSignatureCovers) {
  // The claims are signed correctly, but the header holds a byte that is not UTF-8.
  Fixture f;
  EXPECT_FALSE(f.verify("s1", make_token(SECRET, terminal_claims("s1", NOW + 60, "j"), "\xc3(")));
}

TEST(HmacCapVerifierTest, SessionIdComparedByteForByte) {
  Fixture f;
  // The two session ids differ in their bytes, so the plain ASCII id is refused and only the exact
  // bytes pass; each check uses its own jti so replay memory plays no part.
  const std::string sid = "caf\xc3\xa9";
  EXPECT_FALSE(f.verifier->verify(bytes("cafe"), bytes(make_token(SECRET, terminal_claims(sid, NOW + 60, "a")))));
  EXPECT_TRUE(f.verifier->verify(bytes(sid), bytes(make_token(SECRET, terminal_claims(sid, NOW + 60, "b")))));
}

TEST(HmacCapVerifierTest, ConcurrentChecksOfOneTokenAcceptItOnce) {
  Fixture f;
  const auto token = bytes(make_token(SECRET, terminal_claims("s1", NOW + 60, "race")));
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  // Eight threads race on one token id; exactly one must win, so checking and remembering a jti
  // happen as one step.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (f.verifier->verify(bytes("s1"), token)) ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
}

TEST(HmacCapVerifierTest, NowUnixReadsTheSystemClock) {
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto now = now_unix();
  EXPECT_GE(now, before);
  // Allows one second because the seconds count may tick between the two reads.
  EXPECT_LE(now, before + 1);
}

}  // namespace
}  // namespace velmora::parts::terminal_cap
