/*
 * Checks that send_log ships one timestamped line as a base64 JSON frame on the channel filed as
 * program-log-channel-<program id>. When that channel or the line's blank is missing, it ships
 * nothing and logs nothing. The fixture grants p1's channel under that name and p2's under
 * "odd-name", so p2 has nowhere to send.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "parts/cc/program_logs.hpp"
#include "parts/log_positions.hpp"
#include "platform/encoding.hpp"
#include "platform/timing.hpp"
#include "tests/channels/channel_support.hpp"
#include "tests/cloud/cloud_support.hpp"
#include "tests/fakes/fake_channel_service.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::channel_test {
namespace {

namespace pl = parts::cc::program_logs;
using fakes::FakeChannelService;

class SendLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parts::program_logs::set_positions_directory_for_tests(dir_ / "positions");
    provider_->set(std::vector{grant(service_.url("/p1"), "program-log-channel-p1", "p1"),
                               grant(service_.url("/odd"), "odd-name", "p2")});
    // Channels are opened within their full time-out (a loaded machine may need more than a
    // scaled-down one); only the pauses after sending are scaled.
    ASSERT_FALSE(rt_.run(manager_.update_managed_channels(flag_)));
    platform::timing::set_scale_for_tests(0.01);
  }
  void TearDown() override {
    parts::program_logs::set_positions_directory_for_tests({});
    // The scale is reset to full so later tests run at normal speed.
    platform::timing::set_scale_for_tests(1.0);
  }

  Runtime rt_;
  cloud_test::TempDir dir_;
  FakeChannelService service_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  channel_manager::ChannelManager manager_{provider_};
  channel_manager::SharedChannelManager handle_ = platform::make_shared_mutex(manager_);
  parts::cc::SharedProgramLogsFlag flag_ = parts::cc::make_program_logs_up_to_date();
};

TEST_F(SendLogTest, SendsTheLineOnTheProgramsChannel) {
  testing::LogCapture logs;
  // The text before the first blank is the time: 2024-06-10T06:13:21Z is 1718000001 s, so
  // createdAt is 1718000001000000000 ns.
  const std::string line = "2024-06-10T06:13:21Z Deployment started: v2";
  // A false result means send_log reported no error.
  EXPECT_FALSE(rt_.run(pl::send_log("p1", line, handle_)));
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return service_.texts("/p1").size() == 1; }));
  const auto frame = nlohmann::json::parse(service_.texts("/p1")[0]);
  EXPECT_EQ(platform::encoding::base64_decode(frame.at("payload").get<std::string>()),
            R"({"body":"Deployment started: v2","createdAt":1718000001000000000})");
  EXPECT_TRUE(logs.contains("DEBUG: Sent Docker log to cloud for program_id p1: Deployment started: v2"));
}

TEST_F(SendLogTest, QuietSuccessWithoutTheNamedChannelOrABlank) {
  testing::LogCapture logs;
  // p2's channel is not filed under "program-log-channel-p2": nothing is sent.
  EXPECT_FALSE(rt_.run(pl::send_log("p2", "2024-06-10T06:13:21Z hello", handle_)));
  // A line without a blank has no time, so nothing is sent or logged.
  EXPECT_FALSE(rt_.run(pl::send_log("p1", "no-blank-at-all", handle_)));
  EXPECT_FALSE(rt_.run(pl::send_log("../etc", "2024-06-10T06:13:21Z hello", handle_)));
  // After 50 ms, any frame that went out would already show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(service_.texts("/p1").empty());
  EXPECT_TRUE(service_.texts("/odd").empty());
  // Exactly one record: the invalid id is refused, and the other two calls stay silent.
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"ERROR: Refusing invalid program id '../etc' for sending a log line."});
}

}  // namespace
}  // namespace velmora::channel_test
