#include "platform/change_notice.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "tests/support/child.hpp"

namespace velmora::platform {
namespace {

namespace asio = boost::asio;

// Bumps the notice when it goes away, as a task does that gives up a place others wait for.
struct BumpWhenGone {
  ChangeNotice& notice;
  ~BumpWhenGone() { notice.bump(); }
};

// When their context goes away, waiters are destroyed without running, and one of them may be
// destroyed inside the very bump that wakes it (its strand refuses the wake-up and drops it).
// If its end bumps the same notice, that must not wait for the first bump to finish.
TEST(ChangeNotice, AWaiterWhoseEndBumpsTheNoticeAgainDoesNotDeadlock) {
  const int status = velmora::testing::run_in_child([] {
    ::alarm(10);  // a deadlock ends the child
    ChangeNotice notice;
    {
      asio::io_context io;
      // The timer service is made before the strands: at the end it is shut down after them,
      // so the sleeper's end wakes a waiter whose strand is already closed.
      asio::steady_timer sleeper_timer(io, std::chrono::hours(1));
      auto waiter_strand = asio::make_strand(io);
      auto sleeper_strand = asio::make_strand(io);
      asio::co_spawn(
          waiter_strand,
          [&]() -> asio::awaitable<void> {
            BumpWhenGone gone{notice};
            co_await notice.changed_since(notice.version());
          },
          asio::detached);
      asio::co_spawn(
          sleeper_strand,
          [&]() -> asio::awaitable<void> {
            BumpWhenGone gone{notice};
            co_await sleeper_timer.async_wait(asio::use_awaitable);
          },
          asio::detached);
      io.run_for(std::chrono::milliseconds(50));
    }
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace velmora::platform
