/*
 * Reads the fuzzer's bytes as bytes and big-endian 16-bit values that become zeros past the end,
 * aborts with a message on a broken property or on an exception leaving a task, sets the log level
 * from an environment variable, and makes one temporary directory per process that is removed at
 * exit.
 */
#include "fuzz/support.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tavrilo_fuzz {

std::uint8_t Input::byte() {
  if (pos_ >= size_) return 0;
  return static_cast<std::uint8_t>(data_[pos_++]);
}

std::uint16_t Input::u16() {
  const std::uint16_t hi = byte();
  // The high byte is read first, so bytes 0x01 0x02 give 0x0102; at the end both reads give zero.
  return static_cast<std::uint16_t>((hi << 8) | byte());
}

std::string_view Input::take(std::size_t n) {
  // Clamping to what remains keeps the view inside the input.
  const std::size_t k = n < remaining() ? n : remaining();
  std::string_view out(data_ + pos_, k);
  pos_ += k;
  return out;
}

void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "\n==fuzz== property broken at %s:%d: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

void FailOnException::operator()(std::exception_ptr error) const {
  // A null pointer means the task finished normally.
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "\n==fuzz== a task ended with an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "\n==fuzz== a task ended with an exception of unknown type\n");
  }
  std::fflush(stderr);
  std::abort();
}

void quiet_logs() {
  const char* keep = std::getenv("TAVRILO_FUZZ_LOGS");
  spdlog::set_level(keep != nullptr && std::string_view(keep) == "1" ? spdlog::level::trace : spdlog::level::off);
}

const std::filesystem::path& scratch_directory() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrilo-fuzz-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the created path.
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", __FILE__, __LINE__);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_directory(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace tavrilo_fuzz
