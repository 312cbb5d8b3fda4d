/*
 * Checks program ids and prints them. is_valid applies the length, character and reserved-name
 * rules. printable escapes an id for a log line. check joins the two and logs the escaped id when
 * validation fails.
 */
#include "parts/program_id.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>

namespace velmora::parts::program_id {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr std::size_t kPrintableLimit = 128;

// Directories of the agent's own under the programs directory.
constexpr std::string_view kReservedNames[] = {"log_positions"};

}  // namespace

bool is_valid(std::string_view id) {
  // For example, "a" fails on its length and "_x" fails on its first byte, while "ab" passes this
  // test.
  if (id.size() < 2 || id.size() > MAX_LENGTH || !is_alnum(id.front())) return false;
  for (char c : id) {
    if (!is_alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  // The whole id is compared, so "log_positions" is refused and "log_positions2" is not.
  return std::find(std::begin(kReservedNames), std::end(kReservedNames), id) == std::end(kReservedNames);
}

std::string printable(std::string_view id) {
  std::string out;
  const std::size_t n = std::min(id.size(), kPrintableLimit);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    // Backslash and single quote are escaped too, so the quotes around the id in check's log line
    // stay unambiguous; a newline byte becomes \x0a.
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (id.size() > n) out += "...";
  return out;
}

bool check(std::string_view id, std::string_view action) {
  if (is_valid(id)) return true;
  spdlog::error("Refusing invalid program id '{}' for {}.", printable(id), action);
  return false;
}

}  // namespace velmora::parts::program_id
