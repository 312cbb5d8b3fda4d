// The Noise layer against published test vectors for exactly this protocol: every handshake
// message, every transport message after it and the handshake hash must match byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "terminal/noise.hpp"

namespace edge_terminal::noise {
namespace {

// Replays published Noise_NK_25519_ChaChaPoly_BLAKE2s vectors through the handshake and transport
// API, comparing bytes exactly. unhex turns the JSON's hex strings into bytes, two digits at a
// time; a trailing odd digit is dropped, and std::stoi throws on a non-hex pair. vector_file and
// load_vectors locate and parse the JSON file. The parameterized test takes one vector per index.
// It fixes both ephemeral keys, checks the static key pair, runs both handshake messages and the
// handshake hash, then the transport messages, alternating between the two ends.
Bytes unhex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Uses the source root from the environment when it is set, else the directory of this source
// file, so the file is found whatever the working directory.
std::filesystem::path vector_file() {
  const char* root = std::getenv("TAVRILO_SOURCE_DIR");
  std::filesystem::path base =
      root != nullptr ? std::filesystem::path(root) / "tests" / "noise" : std::filesystem::path(__FILE__).parent_path();
  return base / "Noise_NK_25519_ChaChaPoly_BLAKE2s.json";
}

nlohmann::json load_vectors() {
  std::ifstream in(vector_file());
  EXPECT_TRUE(in.good()) << vector_file();
  // Only the "vectors" array is kept; each test indexes into it.
  return nlohmann::json::parse(in)["vectors"];
}

// The parameter is an index into the vectors array.
class NoiseVectorTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(NoiseVectorTest, ReproducesEveryMessageAndTheHandshakeHash) {
  const auto vectors = load_vectors();
  // The instantiation lists indices explicitly, so this guards against one past the file's end.
  ASSERT_LT(GetParam(), vectors.size());
  const auto& v = vectors[GetParam()];
  SCOPED_TRACE(v.value("source", std::string("vector")));
  ASSERT_TRUE(parse_protocol_name(v["protocol_name"].get<std::string>()));

  const Bytes resp_static = unhex(v["resp_static"]);
  const Bytes init_remote_static = unhex(v["init_remote_static"]);
  auto derived_public = public_key_of(resp_static);
  ASSERT_TRUE(derived_public);
  // The responder's private key must derive exactly the public key the initiator is given.
  EXPECT_EQ(*derived_public, init_remote_static);

  auto init = InitiatorHandshake::create(init_remote_static, unhex(v["init_prologue"]));
  auto resp = ResponderHandshake::create(resp_static, unhex(v["resp_prologue"]));
  ASSERT_TRUE(init);
  ASSERT_TRUE(resp);
  // Fixed ephemeral keys make every message deterministic. They are set before the first write,
  // which is when an ephemeral key is used.
  init->set_ephemeral_for_tests(unhex(v["init_ephemeral"]));
  resp->set_ephemeral_for_tests(unhex(v["resp_ephemeral"]));

  const auto& messages = v["messages"];
  // Index 0 and index 1 are the two handshake messages; any later ones are transport.
  ASSERT_GE(messages.size(), 2u);

  // -> e, es
  const Bytes payload0 = unhex(messages[0]["payload"]);
  auto m0 = init->write_message(payload0);
  ASSERT_TRUE(m0) << m0.error().to_string();
  EXPECT_EQ(*m0, unhex(messages[0]["ciphertext"]));
  // The generic read_message and write_message are used here because the vectors can carry a
  // response payload, which the agent's write_response_msg does not send.
  auto p0 = resp->read_message(*m0);
  ASSERT_TRUE(p0) << p0.error().to_string();
  EXPECT_EQ(*p0, payload0);

  // <- e, ee
  const Bytes payload1 = unhex(messages[1]["payload"]);
  auto m1 = resp->write_message(payload1);
  ASSERT_TRUE(m1) << m1.error().to_string();
  EXPECT_EQ(*m1, unhex(messages[1]["ciphertext"]));
  auto p1 = init->read_message(*m1);
  ASSERT_TRUE(p1) << p1.error().to_string();
  EXPECT_EQ(*p1, payload1);

  ASSERT_TRUE(init->is_finished());
  ASSERT_TRUE(resp->is_finished());
  const Bytes expected_hash = unhex(v["handshake_hash"]);
  EXPECT_EQ(init->handshake_hash(), expected_hash);
  EXPECT_EQ(resp->handshake_hash(), expected_hash);

  auto init_session = std::move(*init).into_transport();
  auto resp_session = std::move(*resp).into_transport();
  ASSERT_TRUE(init_session);
  ASSERT_TRUE(resp_session);
  EXPECT_EQ(resp_session->handshake_hash(), expected_hash);

  // Transport messages keep alternating, initiator first.
  for (std::size_t i = 2; i < messages.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    // Even indices come from the initiator: index 2 from the initiator, index 3 from the
    // responder, and so on.
    const bool from_initiator = i % 2 == 0;
    NoiseSession& sender = from_initiator ? *init_session : *resp_session;
    NoiseSession& receiver = from_initiator ? *resp_session : *init_session;
    const Bytes payload = unhex(messages[i]["payload"]);
    auto ct = sender.seal(payload);
    ASSERT_TRUE(ct);
    EXPECT_EQ(*ct, unhex(messages[i]["ciphertext"]));
    auto pt = receiver.open(*ct);
    ASSERT_TRUE(pt) << pt.error().to_string();
    EXPECT_EQ(*pt, payload);
  }
}

// Runs vectors 0 and 1; a vector added to the file is run only if its index is added here.
INSTANTIATE_TEST_SUITE_P(PublishedVectors, NoiseVectorTest, ::testing::Values(0u, 1u));

}  // namespace
}  // namespace edge_terminal::noise
