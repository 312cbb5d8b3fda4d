#include "parts/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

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

}  // namespace

void install_with_sink(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level) {
  sink->set_formatter(record_formatter());
  sink->set_level(spdlog::level::trace);
  auto logger = std::make_shared<spdlog::logger>("velmora", std::move(sink));
  logger->set_level(level);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

void install(spdlog::level::level_enum level) {
  install_with_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>(), level);
}

}  // namespace velmora::parts::logging
