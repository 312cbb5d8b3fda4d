// The Noise identity kept in the configuration file.
#include "parts/terminal_identity.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include "parts/logging.hpp"
#include "platform/encoding.hpp"
#include "tests/cloud/cloud_support.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::parts::terminal_identity {
namespace {

using cloud_test::literal;
using cloud_test::read_file;
using cloud_test::TempDir;
using cloud_test::write_file;
using config::AgentConfig;
using edge_terminal::noise::NoiseError;

// Sixty-four hex digits each, so 32 bytes once decoded, the size every produced key must have. PUB
// is not the public key of PRIV: the first test shows a stored pair is handed back as stored,
// without any check that the two belong together.
const std::string PRIV = std::string(64, 'a');
const std::string PUB = std::string(64, 'b');
// Expected log records, each with its level prefix; the tests compare the whole list of captured
// messages in order, so an extra or missing record fails.
constexpr const char* MALFORMED = "ERROR: Noise identity in config is malformed; regenerating";
constexpr const char* ENROLLED = "INFO: Enrolled a new Noise identity for the terminal capability";
constexpr const char* DERIVED = "INFO: Stored the Noise public key derived from the configured private key";

// Key bytes as hex text, for comparing with the strings stored in the configuration; the
// expectation "cdef" below relies on it writing lowercase digits.
std::string hex(const edge_terminal::Bytes& b) {
  return platform::encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// True only for a present value that passes cloud_test::is_hex64; the empty optional returned when
// generation fails gives false.
bool is_key_hex(const std::optional<std::string>& s) { return s && cloud_test::is_hex64(*s); }

class NoiseIdentity : public ::testing::Test {
 protected:
  // Clears any generator a test installed, so a failing generator never carries into the next
  // test.
  void TearDown() override { set_generator_for_tests({}); }

  // Every file carries the same agent id, secret and port ahead of the keys, so a rewrite can be
  // checked for keeping them.
  std::filesystem::path write_config(const std::string& keys) {
    write_file(file_, "agent_id: agent-7\nagent_secret: s3cret\nhttp_port: 9000\n" + keys);
    return file_;
  }

  TempDir dir_;
  std::filesystem::path file_ = dir_ / "default.yml";
};

// A stored pair whose two values both decode is used as it is, with no log and no rewrite. Case
// matters only in the input ("AB12" comes back as "ab12"), and even one-byte keys pass here,
// whereas a lone one-byte private key in the next test is replaced.
TEST_F(NoiseIdentity, UsableStoredPairIsReturnedUnchanged) {
  struct Case {
    const char* name;
    std::string priv, pub;
    std::string expected_public_hex;
  };
  const std::vector<Case> cases = {
      {"lowercase", PRIV, PUB, PUB},
      {"uppercase accepted, answered in lowercase", "AB12", "CDEF", "cdef"},
      {"one byte each", "01", "02", "02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config("noise_private_key: \"" + c.priv + "\"\nnoise_public_key: \"" + c.pub + "\"\n");
    const std::string before = read_file(file_);
    testing::LogCapture logs;
    const AgentConfig config(file_);
    auto pair = load_or_create(config);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(hex(pair->public_key), c.expected_public_hex);
    // Decoding then re-encoding the stored private text gives its lowercase form, the same
    // normalisation the returned key went through.
    EXPECT_EQ(hex(pair->private_key), platform::encoding::hex_encode(*platform::encoding::hex_decode(c.priv)));
    EXPECT_EQ(ensure_public_key_hex(config), c.expected_public_hex);
    EXPECT_EQ(read_file(file_), before);
    EXPECT_TRUE(logs.lines().empty());
  }
}

// A pair that cannot serve is made whole: a usable private key is the device's identity and is
// kept, gaining the public key derived from it; otherwise a new pair replaces what was stored.
TEST_F(NoiseIdentity, MissingOrMalformedPairIsCompletedOrReplaced) {
  const std::string stored_private = "noise_private_key: \"" + PRIV + "\"\n";
  struct Case {
    const char* name;
    std::string keys;
    bool private_kept;
    std::vector<std::string> lines;
  };
  // Private text that fails to decode, or a lone private key too short to derive from, logs
  // MALFORMED before enrolling; an absent or non-text private key enrolls without that error. A
  // usable private key is kept and only DERIVED is logged.
  const std::vector<Case> cases = {
      {"no keys", "", false, {ENROLLED}},
      {"public key only", "noise_public_key: \"" + PUB + "\"\n", false, {ENROLLED}},
      {"private key not text", "noise_private_key: [1, 2]\nnoise_public_key: \"" + PUB + "\"\n", false, {ENROLLED}},
      {"odd number of digits",
       "noise_private_key: \"abc\"\nnoise_public_key: \"" + PUB + "\"\n",
       false,
       {MALFORMED, ENROLLED}},
      {"non-hex character",
       "noise_private_key: \"zz\"\nnoise_public_key: \"" + PUB + "\"\n",
       false,
       {MALFORMED, ENROLLED}},
      {"empty private key",
       "noise_private_key: \"\"\nnoise_public_key: \"" + PUB + "\"\n",
       false,
       {MALFORMED, ENROLLED}},
      {"private key too short to derive its public key", "noise_private_key: \"01\"\n", false, {MALFORMED, ENROLLED}},
      {"private key only", stored_private, true, {DERIVED}},
      {"empty public key", stored_private + "noise_public_key: \"\"\n", true, {DERIVED}},
      {"public key not hex", stored_private + "noise_public_key: \"zz\"\n", true, {DERIVED}},
      {"public key not text", stored_private + "noise_public_key: [1, 2]\n", true, {DERIVED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.keys);
    testing::LogCapture logs;
    auto pair = load_or_create(AgentConfig(file_));
    ASSERT_TRUE(pair.has_value());
    ASSERT_EQ(pair->private_key.size(), 32u);
    ASSERT_EQ(pair->public_key.size(), 32u);
    if (c.private_kept) {
      EXPECT_EQ(hex(pair->private_key), PRIV);
    }
    // The stored public key belongs to the stored private key.
    auto derived = edge_terminal::noise::public_key_of(pair->private_key);
    ASSERT_TRUE(derived.ok());
    EXPECT_EQ(*derived, pair->public_key);

    // A fresh read of the file proves the pair was written and that the unrelated keys survived
    // the rewrite.
    const AgentConfig reread(file_);
    EXPECT_EQ(reread.get_text("noise_private_key"), hex(pair->private_key));
    EXPECT_EQ(reread.get_text("noise_public_key"), hex(pair->public_key));
    EXPECT_EQ(reread.get_agent_id(), "agent-7");
    EXPECT_EQ(reread.get_http_port(), 9000);
    EXPECT_EQ(logs.messages(), c.lines);

    // From now on the same pair is read back.
    EXPECT_EQ(ensure_public_key_hex(reread), hex(pair->public_key));
  }
}

TEST_F(NoiseIdentity, GeneratorFailureGivesNothing) {
  const std::vector<std::pair<NoiseError, std::string>> cases = {
      {NoiseError::invalid_params(), "ERROR: Failed to generate Noise keypair: invalid noise params"},
      {NoiseError::library("no entropy"), "ERROR: Failed to generate Noise keypair: noise: no entropy"},
  };
  for (const auto& [error, line] : cases) {
    write_config("");
    const std::string before = read_file(file_);
    // The lambda returns the captured error in place of a keypair, so every generation attempt
    // fails.
    set_generator_for_tests(
        [e = error]() -> edge_terminal::Expected<edge_terminal::noise::AgentKeypair, NoiseError> { return e; });
    testing::LogCapture logs;
    // No key is reported, only the failure record is logged, and the file stays byte for byte as
    // it was.
    EXPECT_EQ(ensure_public_key_hex(AgentConfig(file_)), std::nullopt);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{line});
    EXPECT_EQ(read_file(file_), before);
  }
}

// A pair is still produced when it cannot be saved: the child gets a 64-digit key back, logs the
// persistence failure, and the file keeps its old content.
TEST_F(NoiseIdentity, UnwritableFileStillGivesAPair) {
  write_config("");
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(file_.c_str(), 0444);
  const std::string before = read_file(file_);
  // Root may write any file, so the look-up runs as an unprivileged user in a child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The group is dropped before the user id, since once the user id is given up the process can no
  // longer change its group; exit 3 marks a failed drop, apart from 2 for no key.
  EXPECT_EXIT(
      {
        logging::install(spdlog::level::info);
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        const bool ok = is_key_hex(ensure_public_key_hex(AgentConfig(file_)));
        spdlog::default_logger()->flush();  // the log's own thread writes it out
        std::_Exit(ok ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), literal("ERROR: Failed to persist Noise identity; will retry next authenticate"));
  EXPECT_EQ(read_file(file_), before);
}

// Eight objects all loaded the key-less file, yet every thread must receive the same key, the file
// must hold it and only one enrolment may be logged, so the look-up has to see past each object's
// stale copy and let a single caller generate.
TEST_F(NoiseIdentity, ConcurrentFirstCreationsAgree) {
  write_config("");
  constexpr int N = 8;
  // Every caller loaded the configuration before any pair existed.
  std::vector<AgentConfig> configs;
  for (int i = 0; i < N; ++i) configs.emplace_back(file_);
  std::vector<std::optional<std::string>> keys(N);
  testing::LogCapture logs;
  // The barrier holds each thread until all eight have arrived, so the first calls overlap instead
  // of running one after another.
  std::barrier start(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      keys[i] = ensure_public_key_hex(configs[i]);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(is_key_hex(keys[0]));
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(AgentConfig(file_).get_text("noise_public_key"), keys[0]);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{ENROLLED});
}

}  // namespace
}  // namespace velmora::parts::terminal_identity
