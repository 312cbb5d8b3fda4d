#include "platform/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/channel.hpp"

namespace velmora::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `task` on a single-threaded loop (the agent's runtime) until it ends.
template <typename T>
T run_on_one_thread(asio::io_context& io, asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(value));
    }
    io.stop();
  });
  io.run_for(20s);
  EXPECT_EQ(result.wait_for(0s), std::future_status::ready) << "the loop never finished the task";
  return result.get();
}

// The blocking work waits for an answer that only another task of the loop gives: if the work
// ran on the loop's own thread, the answer would never come.
TEST(RunBlocking, WorkRunsOffTheLoopWhichKeepsServingOtherTasks) {
  asio::io_context io(1);
  auto started = make_channel<int>(1);
  auto answer = std::make_shared<std::promise<std::string>>();
  asio::co_spawn(
      io,
      [](std::shared_ptr<Channel<int>> started,
         std::shared_ptr<std::promise<std::string>> answer) -> asio::awaitable<void> {
        if (auto n = co_await started->receive()) answer->set_value("answer to " + std::to_string(*n));
      }(started, answer),
      asio::detached);

  struct Threads {
    std::thread::id loop, work, resumed;
  };
  auto threads = std::make_shared<Threads>();
  auto task = [](std::shared_ptr<Channel<int>> started, std::shared_ptr<std::promise<std::string>> answer,
                 std::shared_ptr<Threads> threads) -> asio::awaitable<std::string> {
    threads->loop = std::this_thread::get_id();
    auto value = co_await run_blocking([&] {
      threads->work = std::this_thread::get_id();
      started->try_send(7);
      auto reply = answer->get_future();
      if (reply.wait_for(10s) != std::future_status::ready) return std::string("no answer: the loop was held up");
      return reply.get();
    });
    threads->resumed = std::this_thread::get_id();
    co_return value;
  };
  EXPECT_EQ(run_on_one_thread(io, task(started, answer, threads)), "answer to 7");
  EXPECT_NE(threads->work, threads->loop);
  EXPECT_EQ(threads->resumed, threads->loop);
}

TEST(RunBlocking, GivesTheResultOrRethrowsTheFailureInTheCoroutine) {
  asio::io_context io(1);
  auto task = []() -> asio::awaitable<std::string> {
    std::string out;
    co_await run_blocking([&] { out = "side effect"; });
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("work failed"); });
      out += ", no failure";
    } catch (const std::runtime_error& e) {
      out += std::string(", ") + e.what();
    }
    out += ", " + std::to_string(co_await run_blocking([] { return 6 * 7; }));
    co_return out;
  };
  EXPECT_EQ(run_on_one_thread(io, task()), "side effect, work failed, 42");
}

// A test (or the process) may tear its loop down while blocking work is still running: the
// finished work must then leave the dead loop and the coroutine waiting on it alone.
TEST(RunBlocking, ALoopTornDownWhileTheWorkRunsIsLeftAlone) {
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  {
    asio::io_context io(1);
    asio::co_spawn(
        io,
        [](std::shared_ptr<std::promise<void>> release,
           std::shared_ptr<std::promise<void>> finished) -> asio::awaitable<void> {
          co_await run_blocking([&] {
            release->get_future().wait();
            finished->set_value();
          });
        }(release, finished),
        asio::detached);
    io.run_for(50ms);  // the work has started and waits; the loop is then destroyed
  }
  release->set_value();
  EXPECT_EQ(finished->get_future().wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(20ms);  // the pool's hand-back happens after the work itself
}

// Each lane has threads of its own: while slow jobs fill the general lane (and more wait
// behind them), a job of another lane still runs at once.
TEST(RunBlocking, JobsOfOtherLanesRunWhileTheGeneralLaneIsFull) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  asio::io_context slow_loop(1);
  for (int i = 0; i < 2 * BLOCKING_THREADS; ++i) {
    asio::co_spawn(
        slow_loop,
        [&]() -> asio::awaitable<void> {
          co_await run_blocking([&] {
            ++running;
            released.wait();
          });
        },
        asio::detached);
  }
  std::thread slow_thread([&] { slow_loop.run(); });
  while (running < BLOCKING_THREADS) std::this_thread::yield();

  for (const Lane lane : {Lane::LoginFacts, Lane::LogPositions}) {
    asio::io_context io(1);
    auto done = asio::co_spawn(io, run_blocking([] { return 1; }, lane), asio::use_future);
    io.run_for(10s);
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready) << "lane " << static_cast<int>(lane);
  }
  EXPECT_EQ(running, BLOCKING_THREADS);  // the general lane's queue did not move meanwhile
  release.set_value();
  slow_thread.join();
  EXPECT_EQ(running, 2 * BLOCKING_THREADS);
}

}  // namespace
}  // namespace velmora::platform
