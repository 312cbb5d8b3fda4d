// Shared by the channel and log-shipping tests: a multi-threaded runtime that keeps running
// detached tasks, a grant provider with scripted answers, and grant/record helpers.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "channel_manager/manager.hpp"
#include "parts/durations.hpp"
#include "parts/log_positions.hpp"
#include "platform/timing.hpp"

namespace velmora::channel_test {

namespace asio = boost::asio;

// Two worker threads that run until the object goes away; run() waits for one coroutine.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Runtime() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  template <typename T>
  T run(asio::awaitable<T> aw) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(ctx_, std::move(aw), asio::use_future).get();
    } else {
      // Through an optional: results need not be default-constructible.
      std::optional<T> out;
      auto body = [](asio::awaitable<T> a, std::optional<T>& o) -> asio::awaitable<void> {
        o.emplace(co_await std::move(a));
      };
      asio::co_spawn(ctx_, body(std::move(aw), out), asio::use_future).get();
      return std::move(*out);
    }
  }
  asio::io_context& context() { return ctx_; }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

class ScriptedProvider final : public channel_manager::ChannelApiProvider {
 public:
  void set(std::optional<std::vector<channel_manager::ChannelGrant>> grants) {
    std::lock_guard lk(m_);
    grants_ = std::move(grants);
  }
  int calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }
  asio::awaitable<std::optional<std::vector<channel_manager::ChannelGrant>>> get_channel_grants() override {
    std::optional<std::vector<channel_manager::ChannelGrant>> out;
    {
      std::lock_guard lk(m_);
      ++calls_;
      out = grants_;
    }
    co_return out;
  }

 private:
  mutable std::mutex m_;
  std::optional<std::vector<channel_manager::ChannelGrant>> grants_ = std::vector<channel_manager::ChannelGrant>{};
  int calls_ = 0;
};

inline channel_manager::ChannelGrant grant(std::string url, std::string name, std::string program_id,
                                           std::string type = "program-log-channel") {
  return {std::move(url), std::move(name), {std::move(type), std::move(program_id)}};
}

// The program's stored record, or nothing when its file cannot be read.
inline std::optional<parts::program_logs::LogPositions> stored_record(const std::string& program_id) {
  auto r = parts::program_logs::LogPositions::from_json([&] {
    std::ifstream in(parts::program_logs::position_file(program_id), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }());
  if (!r) return std::nullopt;
  return std::move(r).value();
}

inline std::optional<std::string> stored_position(const std::string& program_id) {
  auto r = stored_record(program_id);
  if (!r) return std::nullopt;
  auto it = r->last_position.find(program_id);
  if (it == r->last_position.end()) return std::nullopt;
  return it->second.timestamp;
}

// The position stored for a line timed `line_micros` (microseconds): the resume backtrack before
// it, at the time scale in force.
inline std::string position_before(std::int64_t line_micros) {
  const auto back = std::chrono::duration_cast<std::chrono::microseconds>(
      platform::timing::scaled(parts::durations::LOG_RESUME_BACKTRACK));
  return std::to_string(line_micros - back.count());
}

}  // namespace velmora::channel_test
