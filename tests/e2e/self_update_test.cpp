// Self-update by command: the agent writes and launches its updater, which runs for real on
// the device against a stand-in update service.
#include <gtest/gtest.h>

#include "tests/e2e/cloud_side.hpp"
#include "tests/e2e/device.hpp"
#include "tests/self_update/fake_release.hpp"

namespace velmora::e2e {
namespace {

using fakes::CloudAnswer;

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = device_unavailable()) GTEST_SKIP() << *why;
    device_.emplace();
    cloud_.serve(*device_, {});
    device_->set_env("TAVRILO_UPDATE_BASE", updates_.base_url());
  }

  CloudSide cloud_;
  fakes::FakeCloud updates_;
  std::optional<Device> device_;
};

TEST_F(SelfUpdate, TheUpdaterReplacesTheInstalledAgentAndRestartsTheService) {
  Device& device = *device_;
  const std::string download = updates_.base_url() + "/downloads/agent-1.0.25";
  updates_.set_answer(
      "GET", "/api/agents/upgrade-agent/check",
      CloudAnswer::json(Json{{"hasLatest", false}, {"downloadUrl", download}, {"latestVersion", "1.0.25"}}.dump()));
  // The replacement agent: an executable of this machine that answers "version" as a newer
  // release would.
  const std::string new_agent = testing::fake_release("1.0.25");
  updates_.set_answer("GET", "/downloads/agent-1.0.25", CloudAnswer{200, {}, new_agent});
  device.start();
  ASSERT_TRUE(eventually([&] { return !cloud_.broker().consumers(COMMAND_TOPIC).empty(); }, 30s)) << device.log();

  const std::string request = cloud_.publish_command("request:self-update");
  ASSERT_TRUE(eventually([&] { return !device.calls("service").empty(); }, 60s))
      << device.log() << device.background_output();

  // The agent's side: the script written with the update service in it, handed to systemd.
  EXPECT_TRUE(
      device.wait_log("INFO: Received self-update request. Writing update script and spawning systemd unit.", 1s));
  const std::string script = device.read("/tmp/tavrilo_auto_update.sh");
  EXPECT_NE(script.find("UPGRADE_CHECK_HOST=\"" + updates_.base_url() + "\""), std::string::npos);
  EXPECT_EQ(script.find("{{UPGRADE_CHECK_HOST}}"), std::string::npos);
  const auto units = device.calls("systemd-run");
  ASSERT_EQ(units.size(), 1u);
  ASSERT_EQ(units[0].args.size(), 4u);
  EXPECT_EQ(units[0].args[0].rfind("--unit=tavrilo-auto-update-" + std::to_string(device.pid()) + "-", 0), 0u)
      << units[0].args[0];
  EXPECT_EQ(units[0].args[1], "--collect");
  EXPECT_EQ(units[0].args[2], "--description=Tavrilo agent auto update");
  EXPECT_EQ(units[0].args[3], "/tmp/tavrilo_auto_update.sh");
  EXPECT_TRUE(
      device.wait_log("Auto-update systemd unit '" + units[0].args[0].substr(7) + "' started successfully.", 1s));
  EXPECT_TRUE(eventually([&] { return cloud_.command_acks().size() == 1; }, 10s));
  EXPECT_EQ(cloud_.command_acks(), std::vector<std::string>{request});

  // The script's side: it asked for the current release's successor, replaced the installed
  // program (the running agent goes on with its old file), and restarted the service.
  const auto checks = updates_.requests_to("GET", "/api/agents/upgrade-agent/check");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_NE(checks[0].target.find("?currentVersion=1.0.24&architecture="), std::string::npos) << checks[0].target;
  EXPECT_NE(checks[0].target.find("&variant=base%2Bcloudlink%2Bterminal"), std::string::npos) << checks[0].target;
  EXPECT_TRUE(device.read("/opt/tavrilo/agent/agent") == new_agent);
  EXPECT_EQ(device.calls("service")[0].args, (std::vector<std::string>{"tavrilo", "restart"}));
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& c : device.calls("logger")) {
          if (!c.args.empty() &&
              c.args.back() == "[Tavrilo Updater] Update to 1.0.25 completed successfully. Tavrilo service restarted.")
            return true;
        }
        return false;
      },
      10s))
      << device.background_output();
  // Nothing staged is left beside the installed program.
  for (const auto& e : fs::directory_iterator(device.path("/opt/tavrilo/agent"))) {
    EXPECT_EQ(e.path().filename().string().rfind(".agent.update.", 0), std::string::npos) << e.path();
  }
  EXPECT_TRUE(device.running());
  EXPECT_EQ(device.get("/state")->body, R"({"state":"online"})");
}

}  // namespace
}  // namespace velmora::e2e
