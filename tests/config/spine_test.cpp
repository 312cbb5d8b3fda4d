/*
 * Tests two pieces of process-wide state: settings that take environment variables over built-in
 * defaults on each reload, and the shared connection mode and program-logs flag, which coroutines
 * reach only through an asynchronous lock. The settings test clears the variables, reloads and
 * checks the defaults. It then sets two variables, reloads and checks them, and finally clears and
 * reloads again. The lock tests run coroutines on thread pools and collect their results through
 * futures. One checks the starting values and the enum's numbering; the other checks that a held
 * lock makes readers wait and that they enter in the order they asked.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "parts/cc/cc_global.hpp"
#include "parts/settings.hpp"

namespace velmora::parts {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Settings, EnvironmentOverridesTheBuildDefaults) {
  ::unsetenv("TAVRILO_CLOUD_API_BASE");
  ::unsetenv("TAVRILO_FINGERPRINT_KEY");
  ::unsetenv("TAVRILO_ECR_ENDPOINT");
  ::unsetenv("TAVRILO_DOCKER_HUB_ADDRESS");
  // Each environment change is followed by a reload before get() is read, so every check sees the
  // values as of the last reload.
  settings::reload_for_tests();
  EXPECT_EQ(settings::get().fingerprint_key, "qzvkwa");
  EXPECT_EQ(settings::get().docker_hub_address, "https://index.docker.io/v1/");
  EXPECT_EQ(settings::get().ecr_endpoint, "");
  EXPECT_NE(settings::get().cloud_api_base.find(".example"), std::string::npos);

  ::setenv("TAVRILO_CLOUD_API_BASE", "https://127.0.0.1:4443", 1);
  ::setenv("TAVRILO_FINGERPRINT_KEY", "abcdef", 1);
  settings::reload_for_tests();
  EXPECT_EQ(settings::get().cloud_api_base, "https://127.0.0.1:4443");
  EXPECT_EQ(settings::get().fingerprint_key, "abcdef");
  ::unsetenv("TAVRILO_CLOUD_API_BASE");
  ::unsetenv("TAVRILO_FINGERPRINT_KEY");
  // Clearing and reloading again leaves the defaults in place for any later test in the same
  // process.
  settings::reload_for_tests();
}

TEST(SharedValues, StartAutonomousWithTheFlagUpToDate) {
  asio::thread_pool pool(2);
  auto mode = cc::make_connection_mode();
  auto flag = cc::make_program_logs_up_to_date();
  auto read = asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<std::pair<cc::ConnectionMode, bool>> {
        auto m = co_await mode->lock();
        const auto mode_value = *m;
        // The mode's lock is released before the flag's is taken, so this coroutine never holds
        // both at once.
        m.unlock();
        auto f = co_await flag->lock();
        co_return std::pair{mode_value, *f};
      },
      asio::use_future);
  // get() blocks the test thread until the coroutine has returned or thrown.
  const auto [mode_value, flag_value] = read.get();
  EXPECT_EQ(mode_value, cc::ConnectionMode::Autonomous);
  EXPECT_TRUE(flag_value);
  EXPECT_EQ(static_cast<int>(cc::ConnectionMode::Online), 0);
  EXPECT_EQ(static_cast<int>(cc::ConnectionMode::Autonomous), 1);
}

// A task that holds the mode's lock through a long piece of work keeps every other task that
// locks it waiting until it is done; waiting tasks then get the lock in the order they asked.
TEST(SharedValues, ReadersWaitForAHolderAndAreServedInOrder) {
  asio::thread_pool pool(4);
  auto mode = cc::make_connection_mode();
  std::mutex m;
  std::vector<std::string> events;
  // note runs on pool threads, so the shared vector is guarded by the mutex.
  auto note = [&](std::string e) {
    std::lock_guard lk(m);
    events.push_back(std::move(e));
  };

  // Shared ownership keeps the promise alive whichever of the test thread and the holder coroutine
  // finishes with it last.
  auto holder_has_lock = std::make_shared<std::promise<void>>();
  auto holder = asio::co_spawn(
      pool,
      [&, holder_has_lock]() -> asio::awaitable<void> {
        auto g = co_await mode->lock();
        holder_has_lock->set_value();
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(asio::use_awaitable);
        *g = cc::ConnectionMode::Online;
        note("deployment and acknowledgement done");
      },
      asio::use_future);
  // The test thread waits until the holder owns the lock, so every reader below asks for it while
  // it is held.
  holder_has_lock->get_future().wait();

  // The readers start one after the other on a strand, so each asks for the lock before the
  // next one starts, however slowly the pool's threads pick them up.
  auto in_order = asio::make_strand(pool);
  std::vector<std::future<void>> readers;
  for (int i = 0; i < 5; ++i) {
    readers.push_back(asio::co_spawn(
        in_order,
        [&, i]() -> asio::awaitable<void> {
          auto g = co_await mode->lock();
          note("reader " + std::to_string(i) + (*g == cc::ConnectionMode::Online ? " online" : " autonomous"));
        },
        asio::use_future));
  }
  // The holder's 50 ms timer runs while the five readers wait on the lock.
  holder.get();
  for (auto& r : readers) r.get();

  // The holder's note comes first, then readers 0 to 4 in order. Each sees Online because the
  // holder wrote it before releasing the lock.
  const std::vector<std::string> expected = {"deployment and acknowledgement done", "reader 0 online", "reader 1 online",
                                             "reader 2 online", "reader 3 online", "reader 4 online"};
  EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace velmora::parts
