// The agent killed with SIGKILL at random moments, over and over, while it rewrites its
// configuration (the device name of every deployment request, its Noise identity at start)
// and its program's log position: every file parses afterwards and the next start goes on
// from it.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <random>
#include <regex>
#include <set>

#include "platform/encoding.hpp"
#include "terminal/noise.hpp"
#include "tests/e2e/cloud_side.hpp"
#include "tests/e2e/device.hpp"
#include "tests/e2e/engine.hpp"

namespace velmora::e2e {
namespace {

constexpr int KILLS = 200;
constexpr const char* CONFIG = "/opt/tavrilo/agent/config/default.yml";

class KilledMidWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = device_unavailable()) GTEST_SKIP() << *why;
    if (counter_image().empty()) GTEST_SKIP() << "the counter image could not be made";
    program_ = unique_program_id();
    ASSERT_EQ(shell("docker run -d --name " + program_ + " " + counter_image() + " >/dev/null"), 0);
    device_.emplace(Device::Options{.time_scale = 0.02});
    cloud_.serve(*device_, {{program_, "Counter"}});
  }
  void TearDown() override {
    device_.reset();
    if (!program_.empty()) remove_container(program_);
  }

  // The configuration as the device holds it: parses, keeps the identity, and holds either no
  // Noise key pair or a whole one; gives the device name and the public key (or "").
  std::pair<std::string, std::string> check_config(const std::string& when) {
    const std::string text = device_->read(CONFIG);
    YAML::Node yaml;
    try {
      yaml = YAML::Load(text);
    } catch (const std::exception& e) {
      ADD_FAILURE() << when << ": the configuration does not parse: " << e.what() << "\n" << text;
      return {};
    }
    EXPECT_TRUE(yaml.IsMap()) << when << "\n" << text;
    if (!yaml.IsMap()) return {};
    EXPECT_EQ(yaml["agent_id"].as<std::string>(""), AGENT_ID) << when << "\n" << text;
    EXPECT_EQ(yaml["agent_secret"].as<std::string>(""), AGENT_SECRET) << when << "\n" << text;
    const std::string priv = yaml["noise_private_key"].as<std::string>("");
    const std::string pub = yaml["noise_public_key"].as<std::string>("");
    EXPECT_EQ(priv.empty(), pub.empty()) << when << "\n" << text;
    if (!priv.empty()) {
      auto key = platform::encoding::hex_decode(priv);
      EXPECT_TRUE(key && key->size() == 32) << when << "\n" << text;
      if (key && key->size() == 32) {
        const edge_terminal::Bytes bytes(key->begin(), key->end());
        auto derived = edge_terminal::noise::public_key_of(edge_terminal::ByteView(bytes));
        EXPECT_TRUE(derived && platform::encoding::hex_encode(std::string(derived->begin(), derived->end())) == pub)
            << when << ": the stored key pair does not belong together\n"
            << text;
      }
    }
    return {yaml["device_name"].as<std::string>(""), pub};
  }

  // The position file's timestamp text, unchecked ("" when there is none).
  std::string raw_position() const {
    std::smatch m;
    const std::string text = device_->read("/opt/tavrilo/programs/log_positions/" + program_ + ".json");
    return std::regex_search(text, m, std::regex("\"timestamp\":\"(-?[0-9]+)\"")) ? m[1].str() : std::string();
  }

  // The program's log position as the device holds it (nothing when there is no file yet).
  std::optional<long long> check_positions(const std::string& when) {
    const std::string file = "/opt/tavrilo/programs/log_positions/" + program_ + ".json";
    if (!device_->exists(file)) return std::nullopt;
    const std::string text = device_->read(file);
    const Json record = Json::parse(text, nullptr, false);
    EXPECT_TRUE(record.is_object() && record["refresh_tailing"].is_boolean() && record["last_position"].is_object())
        << when << ": " << text;
    if (!record.is_object() || !record["last_position"].is_object()) return std::nullopt;
    if (!record["last_position"].contains(program_)) return std::nullopt;
    const std::string ts = record["last_position"][program_].value("timestamp", "");
    EXPECT_TRUE(std::regex_match(ts, std::regex("-?[0-9]+"))) << when << ": " << text;
    return std::atoll(ts.c_str());
  }

  std::string program_;
  CloudSide cloud_;
  std::optional<Device> device_;
};

TEST_F(KilledMidWrite, EveryFileParsesAndTheNextStartGoesOnFromIt) {
  Device& device = *device_;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::set<std::string> names_sent;
  std::optional<long long> position;
  int positions_moved = 0, keys_written = 0, names_written = 0, misses = 0;
  std::string last_name, last_key;
  for (int run = 0; run < KILLS; ++run) {
    const std::string when = "after kill " + std::to_string(run);
    // What this kill aims at: the identity the start writes (the key pair is taken away first),
    // the device name stored for a deployment request, or the log position.
    const int aim = run % 3;
    if (aim == 0) {
      std::string text = device.read(CONFIG);
      text = std::regex_replace(text, std::regex("noise_(private|public)_key:[^\n]*\n"), "");
      device.write_config(text);
    }
    const std::string name_before = device.config_value("device_name");
    const std::string position_before = raw_position();
    device.start();
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> kill_at;
    if (aim == 0) kill_at = started + std::chrono::milliseconds(std::uniform_int_distribution(5, 250)(rng));
    // Deployment requests that fail right after storing the device name (no registry): each
    // one rewrites the configuration.
    for (int k = 0;; ++k) {
      const auto now = std::chrono::steady_clock::now();
      if (kill_at && now >= *kill_at) break;
      if (!kill_at && now - started > 3s) break;  // missed; the checks below still apply
      const std::string name = "Box " + std::to_string(run) + "-" + std::to_string(k);
      names_sent.insert(name);
      cloud_.publish_command("deploy:advise",
                             Json{{"deviceName", name},
                                  {"buildId", "b-" + std::to_string(run)},
                                  {"program", {{"id", program_}, {"name", "Counter"}, {"imageName", "x"}}},
                                  {"accessibility", {{"isVisibleOnDeviceAppScreen", false}}}});
      // The cloud answers on the program's channel now and then; an answer lets the position
      // move again after a keep-alive ping went unanswered for a moment.
      if (k % 4 == 0) cloud_.channels().send_text_to_path(CloudSide::channel_path(program_), R"({"seen":true})");
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(3, 25)(rng)));
      const bool busy =
          aim == 1 ? device.config_value("device_name") != name_before : raw_position() != position_before;
      if (!kill_at && busy) {
        kill_at =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::uniform_int_distribution(0, 60)(rng));
      }
    }
    misses += !kill_at;
    // Still running: whatever the last kill left, this start read it.
    ASSERT_TRUE(device.running()) << when << "\n" << device.log_tail();
    device.kill();

    const auto [name, key] = check_config(when);
    if (HasFailure()) return;
    if (!name.empty()) {
      EXPECT_TRUE(names_sent.count(name)) << when << ": " << name;
      names_written += name != last_name;
      last_name = name;
    }
    keys_written += !key.empty() && key != last_key;
    if (!key.empty()) last_key = key;
    const auto now = check_positions(when);
    if (HasFailure()) return;
    if (now && (!position || *now != *position)) ++positions_moved;
    if (now) position = now;
  }
  // The kills did land while each of the three kinds of write went on.
  const std::string counts = "device names " + std::to_string(names_written) + ", key pairs " +
                             std::to_string(keys_written) + ", positions " + std::to_string(positions_moved) +
                             ", runs without the aimed write " + std::to_string(misses);
  EXPECT_GT(names_written, KILLS / 10) << counts;
  EXPECT_GT(keys_written, KILLS / 10) << counts;
  EXPECT_GT(positions_moved, KILLS / 10) << counts;

  // One more start goes on from what the last kill left: online, its identity kept, and the
  // program's lines shipped past the stored position.
  const std::size_t mark = cloud_.channels().texts(CloudSide::channel_path(program_)).size();
  const std::size_t log_mark = device.log_size();
  device.start();
  ASSERT_TRUE(device.wait_log("Transitioning from autonomous mode to online mode.", 30s, log_mark))
      << device.log_tail();
  EXPECT_TRUE(
      eventually([&] { return cloud_.channels().texts(CloudSide::channel_path(program_)).size() > mark + 20; }, 60s))
      << device.log();
  const auto [name, key] = check_config("at the end");
  EXPECT_EQ(key, last_key);
  const auto logins = cloud_.requests_to("POST", "/agent/authenticate");
  ASSERT_FALSE(logins.empty());
  if (!last_key.empty()) {
    EXPECT_EQ(Json::parse(logins.back().body).value("noisePublicKey", ""), last_key);
  }
}

}  // namespace
}  // namespace velmora::e2e
