/*
 * Checks a single-value channel: make_watch yields a sender and a receiver, and each receiver
 * tracks whether it has seen the value most recently sent. Every test body is a coroutine run on a
 * thread pool by run_on_pool. The tests wait in loops of asio::post, so other coroutines on the
 * pool progress between checks.
 */
#include "platform/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace velmora::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits at most 20s for the body. get() rethrows anything the body threw, and join() then waits
// for coroutines the body left detached.
template <typename Body>
void run_on_pool(int threads, Body body) {
  asio::thread_pool pool(threads);
  auto done = asio::co_spawn(pool, body(pool.get_executor()), asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "did not finish";
  done.get();
  pool.join();
}

// Twenty reschedules give a spawned waiter time to reach its co_await before the test looks at it.
asio::awaitable<void> yield_a_few(asio::any_io_executor ex) {
  for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
}

TEST(Watch, ReceiverSeesTheLatestValueOnce) {
  run_on_pool(1, [](asio::any_io_executor) -> asio::awaitable<void> {
    auto [tx, rx] = make_watch(std::string("a"));
    EXPECT_EQ(rx.borrow(), "a");
    EXPECT_FALSE(rx.has_changed());
    tx.send("b");
    tx.send("c");
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(co_await rx.changed());  // two sends, one change, latest value
    EXPECT_EQ(rx.borrow(), "c");
    EXPECT_FALSE(rx.has_changed());

    // Every receiver keeps its own notion of what it has seen.
    auto copy = rx;
    auto late = tx.subscribe();
    tx.send("d");
    EXPECT_TRUE(co_await copy.changed());
    EXPECT_TRUE(late.has_changed());
    EXPECT_EQ(late.borrow_and_update(), "d");
    EXPECT_FALSE(late.has_changed());
    // copy's changed() consumed only copy's seen state, so rx still reports d as new.
    EXPECT_TRUE(rx.has_changed());
  });
}

TEST(Watch, ChangedWaitsForTheNextValueFromAnotherThread) {
  run_on_pool(4, [](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_watch(0);
    std::vector<int> seen;
    std::atomic<bool> done{false};
    asio::co_spawn(
        ex,
        [&, rx = rx]() mutable -> asio::awaitable<void> {
          while (co_await rx.changed()) seen.push_back(rx.borrow());
          done = true;
        },
        asio::detached);
    co_await yield_a_few(ex);
    EXPECT_FALSE(done.load());  // nothing sent yet: still waiting
    // After each send the test waits until the waiter has recorded it, so no value is coalesced
    // with the next and seen ends as exactly {1, 2}.
    tx.send(1);
    while (seen.empty()) co_await asio::post(ex, asio::use_awaitable);
    tx.send(2);
    while (seen.size() < 2) co_await asio::post(ex, asio::use_awaitable);
    tx.close();
    while (!done.load()) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  });
}

TEST(Watch, DroppingTheSenderEndsWaitingReceiversAfterTheLastValue) {
  run_on_pool(2, [](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::optional<WatchSender<bool>> tx;
    auto [sender, rx] = make_watch(false);
    tx.emplace(std::move(sender));
    // Stays -1 until the waiter finishes, then holds 1 or 0 from what changed() returned.
    std::atomic<int> result{-1};
    asio::co_spawn(
        ex, [&, rx = rx]() mutable -> asio::awaitable<void> { result = (co_await rx.changed()) ? 1 : 0; },
        asio::detached);
    co_await yield_a_few(ex);
    tx.reset();  // sender gone while a receiver waits
    while (result.load() < 0) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(rx.sender_alive());

    // A value sent just before the sender went away is still reported first.
    auto [tx2, rx2] = make_watch(false);
    tx2.send(true);
    { auto gone = std::move(tx2); }
    // changed() returns false only on the second wait, after the pending value has been taken.
    EXPECT_TRUE(co_await rx2.changed());
    EXPECT_TRUE(rx2.borrow());
    EXPECT_FALSE(co_await rx2.changed());
  });
}

}  // namespace
}  // namespace velmora::platform
