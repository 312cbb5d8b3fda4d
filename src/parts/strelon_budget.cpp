#include "parts/strelon_budget.hpp"

// g++ 12 pairs Asio's coroutine-frame operator delete with the wrong allocation in some
// coroutines and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>

#include "platform/channel.hpp"
#include "platform/interval.hpp"
#include "platform/select.hpp"

namespace velmora::parts::strelon {

// Held only to read or change the figures below, never across a wait.
struct RelayBudget::State {
  explicit State(std::size_t c) : capacity(c) {}
  const std::size_t capacity;
  mutable std::mutex m;
  std::size_t used = 0;
  // A request waiting for room: what it asks for, and what its owner holds meanwhile.
  struct Waiter {
    std::uint64_t id = 0;
    std::size_t bytes = 0;
    std::size_t held = 0;
    bool refused = false;
  };
  // The requests waiting, oldest first; only the oldest may take room.
  std::deque<Waiter> line;
  std::uint64_t next_place = 0;
  platform::detail::AsyncCondition changed;

  Waiter* find(std::uint64_t id) {
    for (auto& w : line) {
      if (w.id == id) return &w;
    }
    return nullptr;
  }
  bool front_fits() const { return !line.empty() && used + line.front().bytes <= capacity; }
  // When every byte in use is held by a request that waits for more, nothing will be given back
  // and the oldest request cannot fit: the newest waiting holder is refused at once, so that its
  // share comes back, instead of all of them waiting out their limit.
  void refuse_if_stuck() {
    if (line.empty() || front_fits()) return;
    std::size_t held_by_waiters = 0;
    for (const auto& w : line) held_by_waiters += w.refused ? 0 : w.held;
    if (held_by_waiters < used) return;
    for (auto it = line.rbegin(); it != line.rend(); ++it) {
      if (it->held == 0 || it->refused) continue;
      it->refused = true;
      changed.notify_all();
      return;
    }
  }
};

RelayBudget::Lease::Lease(std::shared_ptr<State> state, std::size_t bytes) : state_(std::move(state)), bytes_(bytes) {}

RelayBudget::Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

RelayBudget::Lease& RelayBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

RelayBudget::Lease::~Lease() { release(); }

void RelayBudget::Lease::merge(Lease&& other) {
  if (!other.state_) return;
  if (!state_) state_ = other.state_;
  bytes_ += std::exchange(other.bytes_, 0);
  other.state_.reset();
}

void RelayBudget::Lease::release() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->m);
    state_->used -= bytes_;
    state_->changed.notify_all();
  }
  state_.reset();
  bytes_ = 0;
}

RelayBudget::RelayBudget(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

boost::asio::awaitable<std::optional<RelayBudget::Lease>> RelayBudget::reserve(std::size_t bytes,
                                                                               std::chrono::nanoseconds limit,
                                                                               std::size_t held) {
  // A share granted at the moment the time runs out is dropped with the losing branch, and so
  // given back at once.
  auto granted = wait_for_room(bytes, held);
  auto timer = platform::sleep_for(limit);
  auto first = co_await platform::select(std::move(granted), std::move(timer));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

boost::asio::awaitable<std::optional<RelayBudget::Lease>> RelayBudget::wait_for_room(std::size_t bytes,
                                                                                     std::size_t held) {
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
      std::erase_if(st->line, [this](const State::Waiter& w) { return w.id == id; });
      st->changed.notify_all();
    }
  } place{st};
  {
    std::lock_guard lk(st->m);
    place.id = st->next_place++;
    st->line.push_back({place.id, bytes, held, false});
  }
  const auto fits = [&] { return st->line.front().id == place.id && st->used + bytes <= st->capacity; };
  const auto refused = [&] { return st->find(place.id)->refused; };
  for (;;) {
    {
      std::lock_guard lk(st->m);
      if (fits()) {
        st->used += bytes;
        st->line.pop_front();
        place.served = true;
        // The next in line may fit too.
        st->changed.notify_all();
      } else {
        st->refuse_if_stuck();
        if (refused()) co_return std::nullopt;
      }
    }
    if (place.served) co_return Lease(st, bytes);
    co_await st->changed.async_wait(st->m, [&] { return fits() || refused(); });
  }
}

std::optional<RelayBudget::Lease> RelayBudget::try_reserve(std::size_t bytes) {
  const auto st = state_;
  if (bytes == 0) return Lease{};
  std::lock_guard lk(st->m);
  if (!st->line.empty() || st->used + bytes > st->capacity) return std::nullopt;
  st->used += bytes;
  return Lease(st, bytes);
}

std::size_t RelayBudget::capacity() const { return state_->capacity; }

std::size_t RelayBudget::in_use() const {
  std::lock_guard lk(state_->m);
  return state_->used;
}

std::size_t RelayBudget::waiting() const {
  std::lock_guard lk(state_->m);
  return state_->line.size();
}

// Held only to count, never across a wait.
struct RequestSlots::State {
  State(std::size_t o, std::size_t t) : per_origin(o), total(t) {}
  const std::size_t per_origin;
  const std::size_t total;
  mutable std::mutex m;
  std::size_t in_flight = 0;
  std::map<std::string, std::size_t> by_origin;
};

struct RequestSlots::Slot::Held {
  Held(std::shared_ptr<RequestSlots::State> s, std::string o) : state(std::move(s)), origin(std::move(o)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    std::lock_guard lk(state->m);
    --state->in_flight;
    if (auto it = state->by_origin.find(origin); it != state->by_origin.end() && --it->second == 0) {
      state->by_origin.erase(it);
    }
  }
  std::shared_ptr<RequestSlots::State> state;
  std::string origin;
};

RequestSlots::RequestSlots(std::size_t per_origin, std::size_t total)
    : state_(std::make_shared<State>(per_origin, total)) {}

std::variant<RequestSlots::Slot, RequestSlots::Refusal> RequestSlots::take(const std::string& origin) {
  std::lock_guard lk(state_->m);
  const auto it = state_->by_origin.find(origin);
  const std::size_t to_origin = it == state_->by_origin.end() ? 0 : it->second;
  if (to_origin >= state_->per_origin) return Refusal{true, to_origin, state_->per_origin};
  if (state_->in_flight >= state_->total) return Refusal{false, state_->in_flight, state_->total};
  ++state_->in_flight;
  ++state_->by_origin[origin];
  return Slot(std::make_shared<Slot::Held>(state_, origin));
}

std::size_t RequestSlots::in_flight() const {
  std::lock_guard lk(state_->m);
  return state_->in_flight;
}

}  // namespace velmora::parts::strelon
