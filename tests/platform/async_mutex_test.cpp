#include "platform/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <vector>

namespace velmora::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` on a pool of `threads` threads and waits (bounded) for it to end.
template <typename Body>
void run_on_pool(int threads, Body body) {
  asio::thread_pool pool(threads);
  auto done = asio::co_spawn(pool, body(pool.get_executor()), asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "did not finish";
  done.get();
  pool.join();
}

TEST(AsyncMutex, GrantsTheLockInRequestOrder) {
  run_on_pool(4, [](asio::any_io_executor ex) -> asio::awaitable<void> {
    AsyncMutex<std::vector<int>> m;
    auto first = co_await m.lock();
    // Each waiter enqueues on its first run; the strand starts them in the order spawned.
    auto strand = asio::make_strand(ex);
    std::atomic<int> finished{0};
    constexpr int N = 40;
    for (int i = 0; i < N; ++i) {
      asio::co_spawn(
          strand,
          [&m, &finished, i]() -> asio::awaitable<void> {
            auto g = co_await m.lock();
            g->push_back(i);
            ++finished;
          },
          asio::detached);
    }
    // Let every waiter queue up behind the holder.
    for (int spin = 0; spin < 100; ++spin) co_await asio::post(strand, asio::use_awaitable);
    first.unlock();
    // Handed straight to the oldest waiter: nobody can barge in meanwhile.
    EXPECT_FALSE(m.try_lock().has_value());
    while (finished.load() < N) co_await asio::post(ex, asio::use_awaitable);
    auto g = co_await m.lock();
    std::vector<int> expected(N);
    for (int i = 0; i < N; ++i) expected[i] = i;
    EXPECT_EQ(*g, expected);
  });
}

TEST(AsyncMutex, ExcludesOtherHoldersAcrossThreads) {
  run_on_pool(8, [](asio::any_io_executor ex) -> asio::awaitable<void> {
    struct Counter {
      long value = 0;
      bool inside = false;
    };
    auto m = make_shared_mutex(Counter{});
    std::atomic<int> overlaps{0}, finished{0};
    constexpr int TASKS = 64, ROUNDS = 50;
    for (int t = 0; t < TASKS; ++t) {
      asio::co_spawn(
          ex,
          [m, ex, &overlaps, &finished]() -> asio::awaitable<void> {
            for (int r = 0; r < ROUNDS; ++r) {
              auto g = co_await m->lock();
              if (g->inside) ++overlaps;
              g->inside = true;
              const long v = g->value;
              co_await asio::post(ex, asio::use_awaitable);  // give others a chance to run
              g->value = v + 1;
              g->inside = false;
            }
            ++finished;
          },
          asio::detached);
    }
    while (finished.load() < TASKS) co_await asio::post(ex, asio::use_awaitable);
    auto g = co_await m->lock();
    EXPECT_EQ(g->value, TASKS * ROUNDS);
    EXPECT_EQ(overlaps.load(), 0);
  });
}

TEST(AsyncMutex, GuardReleasesOnDestructionMoveAndUnlock) {
  AsyncMutex<int> m(5);
  {
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_EQ(**g, 5);
    EXPECT_FALSE(m.try_lock());
    AsyncMutexGuard<int> moved = std::move(*g);  // ownership moves, lock stays held
    EXPECT_FALSE(m.try_lock());
    *moved = 6;
  }
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, 6);
  g->unlock();
  g->unlock();  // a second unlock is harmless
  auto h = m.try_lock();
  ASSERT_TRUE(h);
  auto other = m.try_lock();
  EXPECT_FALSE(other);
  // Move-assigning over a held guard releases what it held.
  AsyncMutex<int> m2(0);
  auto a = m2.try_lock();
  ASSERT_TRUE(a);
  *a = std::move(*h);
  EXPECT_TRUE(m2.try_lock());
  EXPECT_FALSE(m.try_lock());
}

// A task that waits for a value to change wakes when a holder leaves it different, not when
// a holder only looks at it or writes the same value again.
TEST(AsyncMutex, ChangedSinceWakesOnlyForADifferentValue) {
  run_on_pool(2, [](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto mode = make_shared_mutex(false);
    const auto seen = mode->version();
    std::atomic<bool> woke{false};
    asio::co_spawn(
        ex,
        [mode, seen, &woke]() -> asio::awaitable<void> {
          co_await mode->changed_since(seen);
          woke = true;
        },
        asio::detached);
    {
      auto g = co_await mode->lock();  // read only
    }
    {
      auto g = co_await mode->lock();
      *g = false;  // the same value again
    }
    for (int spin = 0; spin < 50; ++spin) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(woke.load());
    EXPECT_EQ(mode->version(), seen);
    {
      auto g = co_await mode->lock();
      *g = true;
      *g = false;  // back where it was before the unlock: nothing changed
    }
    EXPECT_EQ(mode->version(), seen);
    {
      auto g = co_await mode->lock();
      *g = true;
    }
    while (!woke.load()) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_NE(mode->version(), seen);
    // A version that is already stale completes at once.
    co_await mode->changed_since(seen);
  });
}

// For a value that is not small and plain, any release may have changed it.
TEST(AsyncMutex, ForOtherValuesEveryReleaseCountsAsAChange) {
  AsyncMutex<std::vector<int>> m;
  const auto before = m.version();
  { auto g = m.try_lock(); }
  EXPECT_EQ(m.version(), before + 1);
  {
    auto g = m.try_lock();
    (*g)->push_back(1);
  }
  EXPECT_EQ(m.version(), before + 2);
}

}  // namespace
}  // namespace velmora::platform
