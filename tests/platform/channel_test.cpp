/*
 * Tests the bounded channel made by make_channel: sends wait while it is full, items keep their
 * order, close still hands out queued items and ends waiting senders and receivers, many producers
 * and consumers lose nothing, and ready() waits without taking. Each test body is one coroutine on
 * a multi-threaded asio thread pool. Helper coroutines are spawned detached beside it and report
 * back through atomics, which the body polls by posting itself back onto the executor until they
 * change.
 */
#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <map>
#include <vector>

namespace velmora::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Spawns the coroutine that body builds from the pool's executor and waits at most 20 s for it
// through a future. On a time-out the ASSERT returns early, leaving the pool to its destructor.
// Otherwise get() rethrows any exception that escaped the body, and join() waits for the detached
// helpers the body spawned.
template <typename Body>
void run_on_pool(int threads, Body body) {
  asio::thread_pool pool(threads);
  auto done = asio::co_spawn(pool, body(pool.get_executor()), asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "did not finish";
  done.get();
  pool.join();
}

// Posts the current coroutine back onto the executor 20 times, so other tasks get turns and a
// freshly spawned helper can reach its wait before the caller checks that it is still blocked.
asio::awaitable<void> yield_a_few(asio::any_io_executor ex) {
  for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// The capacity is 2, so two try_sends fill the channel and the coroutine's send(3) has to wait
// until a receive makes room.
TEST(Channel, SendWaitsWhileFullAndItemsKeepTheirOrder) {
  run_on_pool(2, [](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ch = make_channel<int>(2);
    EXPECT_TRUE(ch->try_send(1));
    EXPECT_TRUE(ch->try_send(2));
    int three = 3;
    // try_send refuses the item while the channel is full rather than waiting.
    EXPECT_FALSE(ch->try_send(std::move(three)));  // full
    std::atomic<bool> sent{false};
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await ch->send(3));
          sent = true;
        },
        asio::detached);
    co_await yield_a_few(ex);
    EXPECT_FALSE(sent.load());  // still waiting for room
    // Taking 1 frees one slot, which lets the waiting send of 3 finish, so 3 is queued behind 2.
    EXPECT_EQ(co_await ch->receive(), 1);
    while (!sent.load()) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(co_await ch->receive(), 2);
    // The value 3 is already queued, so try_receive gets it without waiting; on the now empty
    // channel it then gives nullopt.
    EXPECT_EQ(ch->try_receive(), 3);
    EXPECT_EQ(ch->try_receive(), std::nullopt);
  });
}

TEST(Channel, CloseDrainsQueuedItemsThenEnds) {
  run_on_pool(2, [](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ch = make_channel<std::string>(1);
    // The capacity is 1, so "queued" fills the channel and the helper's send("late") has to wait.
    EXPECT_TRUE(co_await ch->send("queued"));
    // -1 means the helper has not finished yet; 1 or 0 records whether its send succeeded.
    std::atomic<int> blocked_send{-1};
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { blocked_send = (co_await ch->send("late")) ? 1 : 0; }, asio::detached);
    co_await yield_a_few(ex);
    // Closing while the helper's send still waits makes that send give false instead of queueing
    // "late".
    ch->close();
    while (blocked_send.load() < 0) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(blocked_send.load(), 0);  // a sender waiting at close gives up
    EXPECT_FALSE(co_await ch->send("after"));
    // An item queued before close is still delivered; only after it does every receive give
    // nullopt.
    EXPECT_EQ(co_await ch->receive(), "queued");
    EXPECT_EQ(co_await ch->receive(), std::nullopt);
    EXPECT_EQ(co_await ch->receive(), std::nullopt);

    // A receiver waiting on an empty channel ends at close.
    auto empty = make_channel<int>(4);
    // -1 means still waiting; 1 or 0 records whether the receive brought a value.
    std::atomic<int> got{-1};
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { got = (co_await empty->receive()).has_value() ? 1 : 0; }, asio::detached);
    co_await yield_a_few(ex);
    EXPECT_EQ(got.load(), -1);
    empty->close();
    while (got.load() < 0) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(got.load(), 0);
  });
}

// Four producers each send 2000 (producer, index) pairs through a channel of capacity 8 to three
// consumers. A consumer's receive loop ends when the channel is closed and drained.
TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  run_on_pool(6, [](asio::any_io_executor ex) -> asio::awaitable<void> {
    constexpr int PRODUCERS = 4, ITEMS = 2000, CONSUMERS = 3;
    auto ch = make_channel<std::pair<int, int>>(8);
    std::atomic<int> producers_done{0}, consumers_done{0};
    // Each consumer writes only its own map, indexed by producer, so the maps need no lock.
    std::vector<std::map<int, std::vector<int>>> per_consumer(CONSUMERS);
    for (int p = 0; p < PRODUCERS; ++p) {
      asio::co_spawn(
          ex,
          [&, p]() -> asio::awaitable<void> {
            for (int i = 0; i < ITEMS; ++i) co_await ch->send({p, i});
            // Only the producer whose increment brings the count to 4 sees the equality, so close
            // runs once and only after every send of every producer has returned.
            if (++producers_done == PRODUCERS) ch->close();
          },
          asio::detached);
    }
    for (int c = 0; c < CONSUMERS; ++c) {
      asio::co_spawn(
          ex,
          [&, c]() -> asio::awaitable<void> {
            while (auto item = co_await ch->receive()) per_consumer[c][item->first].push_back(item->second);
            ++consumers_done;
          },
          asio::detached);
    }
    while (consumers_done.load() < CONSUMERS) co_await asio::post(ex, asio::use_awaitable);
    for (int p = 0; p < PRODUCERS; ++p) {
      std::vector<int> all;
      for (auto& pc : per_consumer) {
        const auto& seq = pc[p];
        // Items of one producer reach any single consumer in ascending order.
        EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end()));  // each consumer sees a producer's order
        all.insert(all.end(), seq.begin(), seq.end());
      }
      // The indices of one producer, gathered from all consumers and sorted, must be exactly
      // 0..1999: nothing lost, nothing duplicated.
      std::sort(all.begin(), all.end());
      std::vector<int> expected(ITEMS);
      for (int i = 0; i < ITEMS; ++i) expected[i] = i;
      EXPECT_EQ(all, expected);
    }
  });
}

// ready() completes once an item is there but leaves it in the channel, so size() is still 1 and
// the item can still be received.
TEST(Channel, ReadyTakesNothing) {
  run_on_pool(2, [](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ch = make_channel<int>(1);
    std::atomic<bool> ready{false};
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await ch->ready();
          ready = true;
        },
        asio::detached);
    co_await yield_a_few(ex);
    EXPECT_FALSE(ready.load());
    EXPECT_TRUE(ch->try_send(7));
    while (!ready.load()) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(ch->size(), 1u);
    EXPECT_EQ(ch->try_receive(), 7);
  });
}

}  // namespace
}  // namespace velmora::platform
