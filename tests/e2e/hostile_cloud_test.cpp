// What a cloud that sends hostile or broken values can do to a device, with the agent running as
// a device runs it: bundles that would fill the disk or replace the program with nothing, a
// bundle over plain http, a device name the configuration cannot hold, a message the broker
// keeps delivering. Each one fails its own command; the agent keeps running, the program's
// files and the configuration stay as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/encoding.hpp"
#include "tests/e2e/cloud_side.hpp"
#include "tests/e2e/device.hpp"
#include "tests/e2e/engine.hpp"
#include "tests/support/tree_snapshot.hpp"
#include "tests/support/zip_bomb.hpp"

namespace velmora::e2e {
namespace {

using fakes::CloudAnswer;

constexpr const char* PROGRAMS_DIR = "/opt/tavrilo/programs";

class HostileCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = device_unavailable()) GTEST_SKIP() << *why;
    program_ = unique_program_id();
    device_.emplace();
    cloud_.serve(*device_, {{program_, "Target"}});
  }

  void TearDown() override {
    if (program_.empty()) return;
    device_.reset();
    remove_container(program_);
    remove_bind_source(program_);
  }

  // A bundle deployment; its image pull fails at once (nothing listens at the registry), so the
  // bundle step decides how the build ends.
  Json manifest(const std::string& build_id, const std::string& bundle_url, const std::string& device_name) {
    return {
        {"deviceName", device_name},
        {"buildId", build_id},
        {"registry", {{"host", "127.0.0.1:1"}, {"username", "u"}, {"password", "p"}}},
        {"program", {{"id", program_}, {"name", "Target"}, {"bundleUrl", bundle_url}, {"imageName", "e2e/target:1"}}},
        {"accessibility", {{"isVisibleOnDeviceAppScreen", false}}}};
  }

  std::string program_;
  CloudSide cloud_;
  std::optional<Device> device_;
};

TEST_F(HostileCloud, BadBundlesAndAnUnstorableDeviceNameFailTheirCommandAndNothingElse) {
  Device& device = *device_;
  const std::string bomb = velmora::testing::make_zip_bomb(fs::temp_directory_path());
  ASSERT_FALSE(bomb.empty());
  cloud_.api().set_answer("GET", "/bundles/bomb.zip", CloudAnswer{200, {}, bomb});
  cloud_.api().set_answer("GET", "/bundles/portal.zip",
                          CloudAnswer{200, {{"Content-Type", "text/html"}}, "<html>Please log in</html>"});

  // The program as it runs: its bundle and what it wrote itself.
  const fs::path program_dir = fs::path(PROGRAMS_DIR) / program_;
  device.write(program_dir / "init.py", "print('v1')\n");
  device.write(program_dir / "data" / "state.db", std::string(100000, 's'));
  const auto program_before = velmora::testing::tree_snapshot(device.path(program_dir));
  device.write_config(device.config() + "device_name: Box One\n");
  device.start();
  ASSERT_TRUE(eventually([&] { return cloud_.command_link_open(); }, 30s)) << device.log();

  const std::string unbundle_failed = "[Agent] Deployment failed. Could not perform un-bundle step successfully.";
  const std::string received = "[Agent] Received deployment request. Agent version is 1.0.24.";
  const std::string pulling =
      "[Agent] Pulling down image from Tavrilo's servers. This may take some time depending on their size.";
  const std::string bundles = cloud_.api().base_url() + "/bundles/";
  const struct {
    const char* what;
    std::string bundle_url;
    std::string device_name;
    std::string line;  // the agent's ERROR line for it
  } cases[] = {
      {"a 3.5 KB bundle that unpacks to 4 GB", bundles + "bomb.zip", "Box One",
       "ERROR: Failed to extract bundle for program " + program_ +
           ": entry 'bomb.bin' unpacks to more than 1000 times its compressed size"},
      {"a captive portal's page for the bundle", bundles + "portal.zip", "Box One",
       "ERROR: Failed to open ZIP archive for program " + program_ + ": "},
      {"a bundle over plain http", "http://127.0.0.1:1/bundle.zip", "Box One",
       "ERROR: Refusing to download ZIP from http://127.0.0.1:1/bundle.zip: only https is allowed"},
      {"a device name with U+FFFF", bundles + "portal.zip", "dev\xEF\xBF\xBF",
       "ERROR: Refused the device name \"dev\xEF\xBF\xBF\": TVX-E10007 - Could not serialize updated config"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string build = "build-hostile-" + std::to_string(n++);
    const std::size_t mark = device.log_size();
    const std::string config_before = device.config();
    const std::string id = cloud_.publish_command("deploy:advise", manifest(build, c.bundle_url, c.device_name));
    ASSERT_TRUE(eventually([&] { return cloud_.acked(id); }, 90s)) << device.log_tail();
    EXPECT_TRUE(device.running());
    EXPECT_EQ(cloud_.build_log(build), (std::vector<std::string>{received, pulling, unbundle_failed}));
    EXPECT_NE(device.log().find(c.line, mark), std::string::npos) << device.log_tail();
    EXPECT_EQ(velmora::testing::tree_snapshot(device.path(program_dir)), program_before);
    // Nothing left beside it.
    for (const auto& e : fs::directory_iterator(device.path(PROGRAMS_DIR))) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
    // The name stays the one stored before; a refused one leaves the file byte for byte.
    EXPECT_EQ(device.config_value("device_name"), "Box One");
    if (c.device_name != "Box One") {
      EXPECT_EQ(device.config(), config_before);
    }
  }

  // A message the broker has delivered again and again is acknowledged and not handled.
  const std::string again = "redelivered-deploy";
  cloud_.broker().publish_raw(COMMAND_TOPIC,
                              Json{{"messageId", again},
                                   {"payload", platform::encoding::base64_encode(Json{
                                                   {"type", "deploy:advise"},
                                                   {"data", manifest("build-redelivered", bundles + "bomb.zip",
                                                                     "Box One")}}.dump())},
                                   {"redeliveryCount", 6}}
                                  .dump());
  ASSERT_TRUE(eventually([&] { return cloud_.acked(again); }, 30s)) << device.log_tail();
  EXPECT_TRUE(cloud_.build_log("build-redelivered").empty());
  EXPECT_TRUE(device.running());
}

}  // namespace
}  // namespace velmora::e2e
