// Peers that go silent. Through each, the agent keeps answering its local page, switches
// modes, and recovers once the peer is back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "tests/e2e/cloud_side.hpp"
#include "tests/e2e/device.hpp"
#include "tests/e2e/engine.hpp"

namespace velmora::e2e {
namespace {

class SilentPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = device_unavailable()) GTEST_SKIP() << *why;
    device_.emplace();
    cloud_.serve(*device_, {});
  }

  void TearDown() override {
    device_.reset();
    if (!program_.empty()) remove_container(program_);
  }

  // The local page answers within `bound` and says `expected`.
  ::testing::AssertionResult page_says(const std::string& expected, std::chrono::milliseconds bound) {
    const auto asked = std::chrono::steady_clock::now();
    const auto a = device_->get("/state", bound);
    if (!a) return ::testing::AssertionFailure() << "/state gave no answer within " << bound.count() << " ms";
    if (a->body != "{\"state\":\"" + expected + "\"}") return ::testing::AssertionFailure() << "/state: " << a->body;
    return ::testing::AssertionSuccess()
           << "answered in "
           << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
           << " ms";
  }

  // Through a silent peer: the page keeps answering, and the mode follows the logins.
  void page_and_modes_hold_up(std::chrono::milliseconds bound) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(page_says("online", bound)) << "ask " << i;
      std::this_thread::sleep_for(300ms);
    }
    cloud_.refuse_logins();
    EXPECT_TRUE(eventually([&] { return page_says("offline", bound); }, bound * 3)) << device_->log();
    cloud_.accept_logins();
    EXPECT_TRUE(eventually([&] { return page_says("online", bound); }, bound * 3)) << device_->log();
  }

  bool consumer_open(const std::string& topic) {
    for (const auto& c : cloud_.broker().consumers(topic))
      if (c.open) return true;
    return false;
  }

  // The longest the page may take to answer while a peer is silent: a bounded attempt on the
  // peer (the agent's time-outs are scaled), then a turn of the command link.
  std::chrono::milliseconds page_bound() const { return device_->scaled(30000ms) + 3000ms; }

  std::string program_;
  CloudSide cloud_;
  std::optional<Device> device_;
};

TEST_F(SilentPeers, ChannelServiceThatStopsReading) {
  Device& device = *device_;
  ASSERT_FALSE(chatty_image().empty());
  program_ = unique_program_id();
  ASSERT_EQ(shell("docker run -d --name " + program_ + " " + chatty_image() + " >/dev/null"), 0);
  cloud_.set_programs({{program_, "Chatty"}});
  const std::string path = CloudSide::channel_path(program_);
  device.start();
  ASSERT_TRUE(eventually([&] { return cloud_.channels().texts(path).size() >= 200; }, 60s)) << device.log();

  // The service stops taking anything off its connections, new ones included.
  cloud_.channels().stall(true);
  std::this_thread::sleep_for(device.scaled(20000ms));
  page_and_modes_hold_up(page_bound());

  // Back: lines flow again.
  const std::size_t before = cloud_.channels().texts(path).size();
  cloud_.channels().stall(false);
  EXPECT_TRUE(eventually([&] { return cloud_.channels().texts(path).size() >= before + 200; }, page_bound() * 2))
      << device.log();
  EXPECT_TRUE(page_says("online", page_bound()));
}

}  // namespace
}  // namespace velmora::e2e
