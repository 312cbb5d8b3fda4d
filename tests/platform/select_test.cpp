#include "platform/select.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <stdexcept>

#include "platform/channel.hpp"
#include "platform/watch.hpp"

namespace velmora::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <typename Body>
void run_on_pool(int threads, Body body) {
  asio::thread_pool pool(threads);
  auto done = asio::co_spawn(pool, body(pool.get_executor()), asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "did not finish";
  done.get();
  pool.join();
}

asio::awaitable<int> ready_now(int v) { co_return v; }

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Branches that sleep for an hour unless cancelled, and how many of them are waiting and
// how many were cancelled. A winner that ends only once the losers are waiting makes the
// tests independent of how fast the machine starts coroutines (under an emulator a 5 ms
// winner may finish before a loser has taken its first step).
struct Losers {
  std::atomic<int> waiting{0};
  std::atomic<int> cancelled{0};

  asio::awaitable<int> long_wait() {
    ++waiting;
    try {
      co_await sleep(std::chrono::hours(1));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) ++cancelled;
      throw;
    }
    co_return -1;
  }

  asio::awaitable<void> once_waiting(int n) {
    while (waiting.load() < n) co_await sleep(1ms);
  }
};

TEST(Select, PicksAtRandomAmongReadyBranches) {
  for (int threads : {1, 4}) {
    run_on_pool(threads, [](asio::any_io_executor) -> asio::awaitable<void> {
      int wins[3] = {0, 0, 0};
      constexpr int RUNS = 300;
      for (int i = 0; i < RUNS; ++i) {
        auto r = co_await select(ready_now(10), ready_now(20), ready_now(30));
        ++wins[r.index()];
        EXPECT_EQ(std::visit([](int v) { return v; }, r), static_cast<int>(r.index() + 1) * 10);
      }
      // Each of three equally likely branches wins far more often than 40 times in 300.
      for (int w : wins) EXPECT_GT(w, 40) << wins[0] << " " << wins[1] << " " << wins[2];
    });
  }
}

TEST(Select, CancelsTheLosersAndWaitsForThem) {
  run_on_pool(4, [](asio::any_io_executor) -> asio::awaitable<void> {
    Losers l;
    auto r = co_await select(l.long_wait(), l.once_waiting(2), l.long_wait());
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r));
    EXPECT_EQ(l.cancelled.load(), 2);  // both losers ended before select returned
  });
}

TEST(Select, WinnersExceptionIsRethrownAndLosersCancelled) {
  run_on_pool(2, [](asio::any_io_executor) -> asio::awaitable<void> {
    Losers l;
    auto failing = [&l]() -> asio::awaitable<int> {
      co_await l.once_waiting(1);
      throw std::runtime_error("branch failed");
    };
    bool thrown = false;
    try {
      co_await select(failing(), l.long_wait());
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "branch failed";
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(l.cancelled.load(), 1);
  });
}

TEST(Select, NestedSelectIsCancelledAsAWhole) {
  run_on_pool(2, [](asio::any_io_executor) -> asio::awaitable<void> {
    Losers l;
    auto r = co_await select(select(l.long_wait(), l.long_wait()), l.once_waiting(2));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(l.cancelled.load(), 2);
  });
}

TEST(Select, LosingWaitsOnWatchAndChannelLeaveThemIntact) {
  run_on_pool(4, [](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_watch(false);
    auto ch = make_channel<int>(1);
    asio::co_spawn(
        ex,
        [&tx = tx]() -> asio::awaitable<void> {
          co_await sleep(2ms);
          tx.send(true);
        },
        asio::detached);
    auto r = co_await select(rx.changed(), ch->ready(), ch->ready());
    EXPECT_EQ(r.index(), 0u);
    EXPECT_TRUE(rx.borrow());
    // The cancelled channel waits left no stale waiter behind: the channel still works.
    EXPECT_TRUE(co_await ch->send(5));
    auto again = co_await select(ch->ready(), rx.changed());
    EXPECT_EQ(again.index(), 0u);
    EXPECT_EQ(ch->try_receive(), 5);
    // And the watch still reports its next change after its wait was cancelled.
    auto third = co_await select(rx.changed(), sleep(2ms));
    EXPECT_EQ(third.index(), 1u);
    tx.send(false);
    EXPECT_TRUE(co_await rx.changed());
  });
}

}  // namespace
}  // namespace velmora::platform
