// Small harness for the terminal tests: a multi-threaded runtime the test thread can drive,
// and a collector that gathers what a coroutine reads so the test can wait for it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/blocking.hpp"

namespace velmora::testing {

// Longest a test waits for an expected event before it fails (a guard, never a pause).
inline constexpr auto WAIT_LIMIT = std::chrono::seconds(20);

class Runtime {
 public:
  explicit Runtime(int threads = 2) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Also waits for blocking work the tasks started (a login's facts, a write of the
  // configuration): it would otherwise go on using what the test undoes after this.
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    (void)platform::wait_for_blocking_work_for_tests(WAIT_LIMIT);
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts `a` and gives a future for its result.
  template <typename T>
  std::future<T> spawn(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future);
  }

  // Runs `a` to its end and gives its result; fails the test after WAIT_LIMIT.
  template <typename T>
  T run(boost::asio::awaitable<T> a) {
    auto f = spawn(std::move(a));
    if (f.wait_for(WAIT_LIMIT) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
    return f.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Items pushed by a coroutine, awaited by the test thread.
template <typename T>
class Collector {
 public:
  void push(T item) {
    {
      std::lock_guard lk(m_);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  void finish() {
    {
      std::lock_guard lk(m_);
      finished_ = true;
    }
    cv_.notify_all();
  }
  // The next item, or nothing once finished and drained or after `limit`.
  std::optional<T> next(std::chrono::nanoseconds limit = WAIT_LIMIT) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, limit, [&] { return !items_.empty() || finished_; });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  bool finished() {
    std::lock_guard lk(m_);
    return finished_;
  }
  // Waits until finished (true) or `limit` passes (false).
  bool wait_finished(std::chrono::nanoseconds limit = WAIT_LIMIT) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return finished_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool finished_ = false;
};

}  // namespace velmora::testing
