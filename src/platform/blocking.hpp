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
//
// The pool is split into lanes, each with threads and a queue of its own: a job waits only for
// the jobs of its own lane. Work that others wait on at once (the facts of a login, the saves
// of log positions) has a lane apart, so slow work (children, archive extraction, flushes to
// disk) holds it up for one such job of its own kind at most, never for a queue of others.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::platform {

enum class Lane {
  // Child processes, archive extraction, durable file writes and whatever else is not below.
  General,
  // The facts a login sends (files under /proc, "uname", the device's identity).
  LoginFacts,
  // The log shipping's saves of its positions.
  LogPositions,
};

// Threads of each lane (fixed; a lane's threads start with its first work).
inline constexpr int BLOCKING_THREADS = 2;
inline constexpr int lane_threads(Lane lane) { return lane == Lane::General ? BLOCKING_THREADS : 1; }

namespace detail {

// Hands completions from other threads back to one executor. When the executor's context has
// been shut down meanwhile (a test tore down its loop), a completion is neither run nor
// destroyed: it may hold a coroutine whose frame refers to the context.
class CompletionTarget {
 public:
  // Made on the executor's own thread (or before the context runs).
  explicit CompletionTarget(const boost::asio::any_io_executor& ex);
  // From any thread.
  void post(std::function<void()> done) const;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<void> liveness_;
};

// Runs `work` on the lane's threads, then `done` on `ex`. The executor's context is kept busy
// (outstanding work) meanwhile; `done` is dropped as CompletionTarget does.
void post_blocking(const boost::asio::any_io_executor& ex, Lane lane, std::function<void()> work,
                   std::function<void()> done);

}  // namespace detail

// Test-only: waits until no blocking work runs or waits to run, on any lane, for at most
// `limit`; false when some still does. A test that tears down its loop calls it before it
// undoes what that work may use (its files, its hooks, its log sink).
bool wait_for_blocking_work_for_tests(std::chrono::milliseconds limit);

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f, Lane lane = Lane::General) {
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
        ex, lane,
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
