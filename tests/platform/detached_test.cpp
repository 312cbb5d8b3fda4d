/*
 * Checks that detached_logged(name), used as the completion token of co_spawn, logs an exception
 * that ends a task under that task's name, with a separate message for exception types it cannot
 * describe. It stays silent for tasks that end normally and does not stop the io_context.
 */
#include "platform/detached.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "tests/support/log_capture.hpp"

namespace velmora::platform {
namespace {

namespace asio = boost::asio;

// The co_return is never reached, but it makes this a coroutine, so the throw happens inside the
// task and reaches the completion token instead of the caller of co_spawn.
asio::awaitable<void> throws_runtime_error() {
  throw std::runtime_error("stack of frames exhausted");
  co_return;
}

asio::awaitable<int> throws_int() {
  // An int is not a std::exception, so there is no what() text to log; the test expects the
  // "unknown type" message for it.
  throw 7;
  co_return 0;
}

asio::awaitable<int> returns_value() { co_return 42; }

TEST(DetachedLogged, ExceptionEndingATaskIsLoggedWithTheTaskName) {
  testing::LogCapture logs;
  asio::io_context io;
  bool later_task_ran = false;
  asio::co_spawn(io, throws_runtime_error(), detached_logged("nimbrel reader"));
  asio::co_spawn(io, throws_int(), detached_logged("keep-alive"));
  asio::co_spawn(io, returns_value(), detached_logged("quiet"));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        later_task_ran = true;
        co_return;
      },
      detached_logged("later"));
  io.run();  // the loop survives the failures and runs every task
  EXPECT_TRUE(later_task_ran);
  EXPECT_TRUE(logs.contains("ERROR: Task 'nimbrel reader' ended with an exception: stack of frames exhausted"))
      << ::testing::PrintToString(logs.messages());
  EXPECT_TRUE(logs.contains("ERROR: Task 'keep-alive' ended with an exception of unknown type"))
      << ::testing::PrintToString(logs.messages());
  EXPECT_EQ(logs.messages().size(), 2u) << "a task that ends normally logs nothing";
}

}  // namespace
}  // namespace velmora::platform
