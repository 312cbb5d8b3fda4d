// Helpers shared by the fuzz targets: reading the fuzzer's bytes as a sequence of values,
// failing loudly on a broken property, running a coroutine to its end, and a scratch
// directory per process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrilo_fuzz {

// The fuzzer's input, consumed front to back. Reads past the end give zeros and empty texts,
// so every input is a valid program for a target.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(reinterpret_cast<const char*>(data)), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  std::size_t remaining() const { return size_ - pos_; }

  std::uint8_t byte();
  std::uint16_t u16();
  bool flag() { return (byte() & 1) != 0; }
  // Up to n bytes.
  std::string_view take(std::size_t n);
  // One length-prefixed piece: a 16-bit big-endian length, then up to that many bytes.
  std::string_view piece() { return take(u16()); }
  // Everything not consumed yet.
  std::string_view rest() { return take(remaining()); }

 private:
  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Prints the broken property and aborts, which libFuzzer reports as a finding with the input.
[[noreturn]] void fail(const char* what, const char* file, int line);

#define FUZZ_CHECK(cond)                                          \
  do {                                                            \
    if (!(cond)) ::tavrilo_fuzz::fail(#cond, __FILE__, __LINE__); \
  } while (0)

// Silences the agent's logging (the targets' inputs would flood it); TAVRILO_FUZZ_LOGS=1
// keeps it, for looking at one input.
void quiet_logs();

// A directory of this process's own, removed at exit.
const std::filesystem::path& scratch_directory();

// Runs the coroutine on a fresh io_context until everything on it has finished and gives its
// result. An exception that leaves the coroutine is a finding.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  FUZZ_CHECK(result.has_value());
  return std::move(*result);
}

// Completion handler for a task that a target starts beside the one it runs: an exception
// that ends it is a finding.
struct FailOnException {
  void operator()(std::exception_ptr error) const;
};

inline void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  bool finished = false;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  io.run();
  if (error) std::rethrow_exception(error);
  FUZZ_CHECK(finished);
}

}  // namespace tavrilo_fuzz
