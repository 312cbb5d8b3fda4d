#include "parts/strelon_budget.hpp"

// g++ 12 pairs Asio's coroutine-frame operator delete with the wrong allocation in some
// coroutines and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/channel.hpp"

namespace velmora::parts::strelon {

struct AnswerBudget::State {
  explicit State(std::size_t c) : capacity(c) {}
  const std::size_t capacity;
  mutable std::mutex m;
  std::size_t used = 0;
  // The requests waiting, oldest first; only the oldest may take room.
  std::deque<std::uint64_t> line;
  std::uint64_t next_place = 0;
  platform::detail::AsyncCondition changed;
};

AnswerBudget::Lease::Lease(std::shared_ptr<State> state, std::size_t bytes) : state_(std::move(state)), bytes_(bytes) {}

AnswerBudget::Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

AnswerBudget::Lease& AnswerBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

AnswerBudget::Lease::~Lease() { release(); }

void AnswerBudget::Lease::release() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->m);
    state_->used -= bytes_;
    state_->changed.notify_all();
  }
  state_.reset();
  bytes_ = 0;
}

AnswerBudget::AnswerBudget(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

boost::asio::awaitable<AnswerBudget::Lease> AnswerBudget::reserve(std::size_t bytes) {
  const auto st = state_;
  bytes = std::min(bytes, st->capacity);
  if (bytes == 0) co_return Lease{};
  // A place in the line, given up again if the wait is abandoned.
  struct Place {
    std::shared_ptr<State> st;
    std::uint64_t id = 0;
    bool served = false;
    ~Place() {
      if (served) return;
      std::lock_guard lk(st->m);
      std::erase(st->line, id);
      st->changed.notify_all();
    }
  } place{st};
  {
    std::lock_guard lk(st->m);
    place.id = st->next_place++;
    st->line.push_back(place.id);
  }
  const auto fits = [&] { return st->line.front() == place.id && st->used + bytes <= st->capacity; };
  for (;;) {
    {
      std::lock_guard lk(st->m);
      if (fits()) {
        st->used += bytes;
        st->line.pop_front();
        place.served = true;
        // The next in line may fit too.
        st->changed.notify_all();
      }
    }
    if (place.served) co_return Lease(st, bytes);
    co_await st->changed.async_wait(st->m, fits);
  }
}

std::size_t AnswerBudget::capacity() const { return state_->capacity; }

std::size_t AnswerBudget::in_use() const {
  std::lock_guard lk(state_->m);
  return state_->used;
}

std::size_t AnswerBudget::waiting() const {
  std::lock_guard lk(state_->m);
  return state_->line.size();
}

}  // namespace velmora::parts::strelon
