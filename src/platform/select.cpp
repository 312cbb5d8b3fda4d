/*
 * Gives select() a fresh random starting order for its branches, so no branch wins ties for being
 * listed first.
 */
#include "platform/select.hpp"

#include <algorithm>
#include <numeric>
#include <random>

namespace velmora::platform::detail {

void random_order(std::size_t* indices, std::size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::iota(indices, indices + n, std::size_t{0});
  std::shuffle(indices, indices + n, gen);
}

}  // namespace velmora::platform::detail
