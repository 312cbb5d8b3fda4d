// Blocking work kept off the event loop. The agent's tasks share one event-loop thread, so
// a call that blocks (a child process, a slow file operation) would hold up every periodic
// tick; such calls run on a small pool of threads of their own instead, started on first use,
// and the awaiting coroutine resumes on its own executor with the result.
//
//   auto out = co_await run_blocking([&] { return run_command("uname", {"-a"}); });
//
// The awaiting coroutine stays suspended while the work runs, so the function may use what
// the coroutine's frame holds (captured by reference). The work cannot be cancelled; the
// awaiting coroutine is resumed only when it has finished.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::platform {

namespace detail {
// Runs `work` on the blocking pool, then `done` on `ex`. The executor's context is kept busy
// (outstanding work) meanwhile. When the context has been shut down by the time the work
// ends (a test tore down its loop), `done` is neither run nor destroyed: it may hold a
// coroutine whose frame refers to the context.
void post_blocking(const boost::asio::any_io_executor& ex, std::function<void()> work, std::function<void()> done);
}  // namespace detail

// Number of threads of the blocking pool (fixed; the pool starts with the first work).
inline constexpr int BLOCKING_THREADS = 2;

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using T = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Stored> result;
  std::exception_ptr failure;
  auto ex = co_await boost::asio::this_coro::executor;
  // Named first: g++ 12 destroys a capturing lambda twice when it is a temporary inside a
  // co_await expression.
  auto initiation = [&](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    detail::post_blocking(
        ex,
        [&] {
          try {
            if constexpr (std::is_void_v<T>) {
              f();
              result.emplace(true);
            } else {
              result.emplace(f());
            }
          } catch (...) {
            failure = std::current_exception();
          }
        },
        [shared] { std::move (*shared)(); });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(std::move(initiation),
                                                                                     boost::asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace velmora::platform
