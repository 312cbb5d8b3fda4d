// The program-logs task: device programs from the fake cloud, containers from the real engine.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "parts/cc/program_logs.hpp"
#include "parts/log_positions.hpp"
#include "platform/docker_engine.hpp"
#include "platform/watch.hpp"
#include "tests/channels/channel_support.hpp"
#include "tests/cloud/cloud_env.hpp"
#include "tests/docker/real_engine.hpp"
#include "tests/fakes/fake_channel_service.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_tag.hpp"

namespace velmora::channel_test {
namespace {

namespace pl = parts::cc::program_logs;
using fakes::CloudAnswer;
using fakes::FakeChannelService;

// Fixture for the program-logs task against the fake cloud and a real container engine. The
// container name is also the program id and the channel's suffix, so one name ties container,
// program list and channel together.
class ProgramLogsTaskTest : public cloud_test::CloudEnv {
 protected:
  void SetUp() override {
    // Skips when no engine answers; engine_ then stays empty, so TearDown removes no container.
    if (auto why = testing::real_engine_unavailable()) GTEST_SKIP() << *why;
    CloudEnv::SetUp();
    // At a tenth of real time, the retry back-off starts at a tenth of a second instead of one
    // second.
    platform::timing::set_scale_for_tests(0.1);
    // Position files go into this test's own directory; TearDown resets the directory with an
    // empty path.
    parts::program_logs::set_positions_directory_for_tests(dir_ / "positions");
    name_ = "tvtask-" + testing::process_tag();
    engine_.emplace(platform::DockerEngine::connect_with_local_defaults().value());
  }
  void TearDown() override {
    if (engine_) {
      platform::RemoveContainerOptions o;
      // Forced removal is needed because the container's loop never exits by itself.
      o.force = true;
      (void)rt_.run(engine_->remove_container(name_, o));
    }
    parts::program_logs::set_positions_directory_for_tests({});
    CloudEnv::TearDown();
  }
  void start_container() {
    // Prints a numbered "tick" line every 50 ms until the container is removed, so lines keep
    // flowing for the whole test.
    nlohmann::json body = {{"Image", testing::kTestImage},
                           {"Cmd", {"sh", "-c", "i=1; while true; do echo \"tick $i\"; i=$((i+1)); sleep 0.05; done"}}};
    // A failed ASSERT here only leaves this helper; the calling test goes on.
    ASSERT_TRUE(rt_.run(engine_->create_container(name_, body)));
    ASSERT_TRUE(rt_.run(engine_->start_container(name_)));
  }
  void answer_programs(const std::vector<std::string>& ids) {
    nlohmann::json programs = nlohmann::json::array();
    // Each id becomes a program named "name of <id>" with hardRealtime false. An empty list still
    // gives {"programs": []}.
    for (const auto& id : ids) programs.push_back({{"id", id}, {"name", "name of " + id}, {"hardRealtime", false}});
    cloud().set_answer("GET", "/agent/authenticated/programs",
                       CloudAnswer::json(nlohmann::json{{"programs", programs}}.dump()));
  }

  // Starts the task; the future tells whether it ended with success.
  std::future<bool> spawn_task(platform::WatchReceiver<bool> rx) {
    // The promise is shared because the detached coroutine outlives this call. The future becomes
    // ready only when the task returns, carrying status.ok().
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    asio::co_spawn(
        rt_.context(),
        [](channel_manager::SharedChannelManager h, platform::WatchReceiver<bool> rx,
           std::shared_ptr<std::promise<bool>> p) -> asio::awaitable<void> {
          // h and rx are coroutine parameters, not captures, so they live in the coroutine frame
          // rather than in this function's stack.
          auto status = co_await pl::start_program_logs(std::move(h), std::move(rx));
          p->set_value(status.ok());
        }(handle_, std::move(rx), promise),
        asio::detached);
    return future;
  }

  Runtime rt_;
  FakeChannelService service_;
  // Declared before manager_ and handle_, which are built from it in declaration order.
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  channel_manager::ChannelManager manager_{provider_};
  channel_manager::SharedChannelManager handle_ = platform::make_shared_mutex(manager_);
  parts::cc::SharedProgramLogsFlag flag_ = parts::cc::make_program_logs_up_to_date();
  // Optional, so it stays empty when SetUp skipped the test.
  std::optional<platform::DockerEngine> engine_;
  std::string name_;
};

// Device programs that cannot be had are asked for again, backing off, until they come: nothing
// else would start the tailing. A stop while it waits ends the task.
TEST_F(ProgramLogsTaskTest, ProgramListIsAskedForAgainUntilItComes) {
  start_container();
  // The channel is filed as program-log-channel-<name>, the name under which lines for program
  // name_ are looked up.
  provider_->set(std::vector{grant(service_.url("/logs"), "program-log-channel-" + name_, name_)});
  ASSERT_FALSE(rt_.run(manager_.update_managed_channels(flag_)));
  // Every programs request fails with status 500, so the task cannot learn which programs exist.
  cloud().set_answer("GET", "/agent/authenticated/programs", CloudAnswer::json("{}", 500));
  auto attempts = [&] {
    std::size_t n = 0;
    // Counts requests by path; each match adds 1 through bool-to-size conversion.
    for (const auto& r : cloud().requests()) n += r.path() == "/agent/authenticated/programs";
    return n;
  };
  testing::LogCapture logs;
  {
    // The watch starts at false; sending true is the stop signal.
    auto [tx, rx] = platform::make_watch(false);
    auto done = spawn_task(std::move(rx));
    // Two requests prove that a failed request was retried before the stop arrives.
    ASSERT_TRUE(FakeChannelService::wait_until([&] { return attempts() >= 2; }));
    tx.send(true);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A stop that arrives while the task is waiting to retry still counts as success.
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(logs.contains("ERROR: Could not get remote state, so didn't start program logging."));
    EXPECT_TRUE(logs.contains("INFO: Stopped fetching and sending program logs."));
  }

  // The back-off starts at a second (a tenth here) and doubles: three attempts take 0.3 s.
  auto [tx, rx] = platform::make_watch(false);
  // Requests of the first run are already counted, so the wait needs three new ones.
  const auto before = attempts();
  auto done = spawn_task(std::move(rx));
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return attempts() >= before + 3; }));
  // Nothing is shipped while the program list is missing.
  EXPECT_TRUE(service_.texts("/logs").empty());
  answer_programs({name_});
  EXPECT_TRUE(
      FakeChannelService::wait_until([&] { return service_.texts("/logs").size() >= 5; }, std::chrono::seconds(20)));
  tx.send(true);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST_F(ProgramLogsTaskTest, TailsProgramsWithAContainerUntilTheSignal) {
  start_container();
  // "no-container" has no container, yet the task still tails name_ and ends with success.
  answer_programs({"no-container", name_});
  provider_->set(std::vector{grant(service_.url("/logs"), "program-log-channel-" + name_, name_)});
  ASSERT_FALSE(rt_.run(manager_.update_managed_channels(flag_)));

  testing::LogCapture logs;
  auto [tx, rx] = platform::make_watch(false);
  auto done = spawn_task(std::move(rx));
  ASSERT_TRUE(
      FakeChannelService::wait_until([&] { return service_.texts("/logs").size() >= 5; }, std::chrono::seconds(20)));
  tx.send(true);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // This record can come after the future is ready, hence the wait.
  EXPECT_TRUE(FakeChannelService::wait_until(
      [&] { return logs.contains("DEBUG: Cancellation signal received for program logs."); }));
  const auto m = logs.messages();
  // The start message must be the first captured record: nothing is logged before it.
  EXPECT_EQ(m.front(), "INFO: Starting fetching and sending program logs for any active program channels.");
  EXPECT_TRUE(logs.contains("DEBUG: Shutdown signal received for program logs, exiting."));
  EXPECT_TRUE(logs.contains("INFO: Stopped fetching and sending program logs."));

  // The tailing has stopped with the task: nothing more arrives although the container goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Counted after a 300 ms settle; over the next 500 ms the container prints about ten more ticks,
  // none of which may arrive.
  const auto shipped = service_.texts("/logs").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(service_.texts("/logs").size(), shipped);
}

TEST_F(ProgramLogsTaskTest, EndsQuietlyWhenTheSignalsSenderGoes) {
  // An empty program list, so nothing is tailed.
  answer_programs({});
  testing::LogCapture logs;
  // Held in an optional so the sender can be destroyed mid-test.
  std::optional<platform::WatchSender<bool>> tx;
  auto [sender, rx] = platform::make_watch(false);
  tx.emplace(std::move(sender));
  auto done = spawn_task(std::move(rx));
  // The task has asked the cloud at least once, so it is running when the sender goes.
  ASSERT_TRUE(FakeChannelService::wait_until([&] { return !cloud().requests().empty(); }));
  // Destroying the sender closes the watch without ever sending true.
  tx.reset();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(logs.contains("INFO: Stopped fetching and sending program logs."));
  // A closed watch is not the shutdown signal, so its message must not appear.
  EXPECT_FALSE(logs.contains("DEBUG: Shutdown signal received for program logs, exiting."));
}

}  // namespace
}  // namespace velmora::channel_test
