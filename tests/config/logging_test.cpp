#include "parts/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmora::parts::logging {
namespace {

using namespace std::chrono_literals;

// Standard error replaced by a small pipe that nobody reads until the test says so, as a journal
// that stopped taking lines. Standard error comes back on destruction.
class StalledStandardError {
 public:
  StalledStandardError() {
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    ::fcntl(pipe_[1], F_SETPIPE_SZ, 4096);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
    ::close(pipe_[1]);
  }
  ~StalledStandardError() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    if (reader_.joinable()) reader_.join();
    ::close(pipe_[0]);
  }
  // Starts reading; the text read is whole once standard error is back.
  void start_reading() {
    reader_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(pipe_[0], buf, sizeof buf)) != 0;) {
        if (n > 0) text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  std::string text() {
    ::dup2(saved_, STDERR_FILENO);
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

// A standard error that takes nothing (a stalled journal) never holds up the code that logs:
// what does not fit is dropped, oldest first, and a flush writes out the rest, in order, once
// it is read again.
TEST(Logging, AStalledStandardErrorNeverHoldsUpLogging) {
  constexpr int RECORDS = 20000;
  StalledStandardError stalled;
  install(spdlog::level::info);
  std::atomic<bool> logged{false};
  std::thread logger([&] {
    for (int i = 0; i < RECORDS; ++i) spdlog::info("record {}", i);
    logged = true;
  });
  for (auto until = std::chrono::steady_clock::now() + 10s; !logged && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged) << "logging waited for standard error";

  stalled.start_reading();
  spdlog::default_logger()->flush();
  logger.join();
  const std::string text = stalled.text();

  const std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[Tavrilo Agent\] INFO: record (\d+)$)");
  std::istringstream lines(text);
  std::vector<int> numbers;
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    numbers.push_back(std::stoi(m[1]));
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), RECORDS - 1);
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
}

}  // namespace
}  // namespace velmora::parts::logging
