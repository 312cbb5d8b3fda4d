#include "tests/support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "parts/logging.hpp"

namespace velmora::testing {

namespace {

class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lk(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

}  // namespace

struct LogCapture::Impl {
  std::shared_ptr<spdlog::logger> previous;
  std::shared_ptr<MemorySink> sink;
};

LogCapture::LogCapture(spdlog::level::level_enum level) : impl_(std::make_unique<Impl>()) {
  impl_->previous = spdlog::default_logger();
  impl_->sink = std::make_shared<MemorySink>();
  parts::logging::install_with_sink(impl_->sink, level);
}

LogCapture::~LogCapture() {
  auto mine = spdlog::default_logger();
  spdlog::set_default_logger(impl_->previous);
  // spdlog's logging calls use the default logger through a plain pointer, so a thread of the
  // test still running (an agent task logging while the test ends) may be inside a call on this
  // one: it is kept alive, emptied, for the rest of the test program instead of being freed
  // under that thread.
  impl_->sink->clear();
  static std::mutex retired_mutex;
  static std::vector<std::shared_ptr<spdlog::logger>> retired;
  std::lock_guard lock(retired_mutex);
  retired.push_back(std::move(mine));
}

std::vector<std::string> LogCapture::lines() const { return impl_->sink->lines(); }

std::vector<std::string> LogCapture::messages() const {
  static const std::string marker = " [Tavrilo Agent] ";
  std::vector<std::string> out;
  for (const auto& l : lines()) {
    const auto pos = l.find(marker);
    out.push_back(pos == std::string::npos ? l : l.substr(pos + marker.size()));
  }
  return out;
}

bool LogCapture::contains(const std::string& level_and_message) const {
  const auto m = messages();
  return std::find(m.begin(), m.end(), level_and_message) != m.end();
}

void LogCapture::clear() { impl_->sink->clear(); }

}  // namespace velmora::testing
