#include "parts/logging.hpp"

#include <errno.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "parts/durations.hpp"

namespace velmora::parts::logging {

namespace {

// The level word in upper case and not widened: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view word;
    switch (msg.level) {
      case spdlog::level::trace: word = "TRACE"; break;
      case spdlog::level::debug: word = "DEBUG"; break;
      case spdlog::level::info: word = "INFO"; break;
      case spdlog::level::warn: word = "WARN"; break;
      default: word = "ERROR"; break;
    }
    dest.append(word.data(), word.data() + word.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> record_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  f->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%SZ [Tavrilo Agent] %*: %v");
  return f;
}

// Formats records on the logging thread into a bounded queue; a writer thread of its own
// writes them to the descriptor. (spdlog's own asynchronous logger cannot wait for its queue
// to be written out short of tearing down its thread pool, which races with records logged
// meanwhile on other threads.)
class QueuedSink final : public spdlog::sinks::sink {
 public:
  QueuedSink(int fd, std::size_t capacity) : state_(std::make_shared<State>(fd, capacity)) {
    std::thread([state = state_] { state->write_out(); }).detach();
  }
  ~QueuedSink() override {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->queued.notify_all();
  }

  void log(const spdlog::details::log_msg& msg) override {
    if (!should_log(msg.level)) return;
    spdlog::memory_buf_t line;
    std::lock_guard lock(state_->mutex);
    state_->formatter->format(msg, line);
    if (state_->records.size() >= state_->capacity) state_->records.pop_front();
    state_->records.emplace_back(line.data(), line.size());
    ++state_->logged;
    state_->queued.notify_one();
  }

  void flush() override {
    std::unique_lock lock(state_->mutex);
    const std::uint64_t target = state_->logged;
    state_->written.wait_for(lock, durations::LOG_FLUSH_LIMIT, [&] { return state_->done >= target; });
  }

  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard lock(state_->mutex);
    state_->formatter = std::move(formatter);
  }

 private:
  struct State {
    State(int f, std::size_t c) : fd(f), capacity(c == 0 ? 1 : c) {}

    // The writer thread: takes every queued record at once and writes them in one go.
    void write_out() {
      std::unique_lock lock(mutex);
      for (;;) {
        queued.wait(lock, [&] { return !records.empty() || stopping; });
        if (records.empty()) return;
        std::deque<std::string> batch;
        batch.swap(records);
        const std::uint64_t upto = logged;  // the dropped records are done too
        lock.unlock();
        std::string text;
        for (const auto& r : batch) text += r;
        write_all(text);
        lock.lock();
        done = upto;
        written.notify_all();
      }
    }

    // A descriptor that fails (closed, its reader gone) loses the text.
    void write_all(const std::string& text) const {
      for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
      }
    }

    const int fd;
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable queued, written;
    std::unique_ptr<spdlog::formatter> formatter = std::make_unique<spdlog::pattern_formatter>();
    std::deque<std::string> records;
    std::uint64_t logged = 0;  // records taken in so far
    std::uint64_t done = 0;    // records written out (or dropped) so far
    bool stopping = false;
  };
  std::shared_ptr<State> state_;
};

void install_logger(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level, bool flush_each) {
  sink->set_formatter(record_formatter());
  sink->set_level(spdlog::level::trace);
  auto logger = std::make_shared<spdlog::logger>("velmora", std::move(sink));
  logger->set_level(level);
  if (flush_each) logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace

void install_with_sink(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level) {
  install_logger(std::move(sink), level, true);
}

void install_on_descriptor(int fd, spdlog::level::level_enum level, std::size_t queue_records) {
  install_logger(std::make_shared<QueuedSink>(fd, queue_records), level, false);
}

void install(spdlog::level::level_enum level) { install_on_descriptor(STDERR_FILENO, level, QUEUE_RECORDS); }

}  // namespace velmora::parts::logging
