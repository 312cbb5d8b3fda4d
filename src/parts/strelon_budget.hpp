// The bounds of the Strelon relay: how many requests are under way at once, and how many bytes
// of relayed bodies it holds at once. However many requests arrive and however their services
// behave, the relay stays within both: a request beyond them is answered 503.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace velmora::parts::strelon {

// The bytes of relayed bodies held at once: the body of a request while it is sent, and the
// body of an answer from its first byte until its message has been written to the broker.
class RelayBudget {
  struct State;

 public:
  // A share of the budget, given back when the lease goes away. An empty lease holds nothing.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    std::size_t bytes() const { return bytes_; }
    // Takes over the share of `other` (of the same budget).
    void merge(Lease&& other);

   private:
    friend class RelayBudget;
    Lease(std::shared_ptr<State> state, std::size_t bytes);
    void release();
    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;
  };

  explicit RelayBudget(std::size_t capacity);

  // Waits until `bytes` fit beside the leases held, then takes them; nothing when they did not
  // fit within `limit`. Requests are served in the order in which they were made, so a large
  // one is not passed over for ever by smaller ones; a request for more than the whole budget
  // is cut to the whole budget. `held` is what the caller holds of the budget while it waits
  // (an answer taking room as its body comes in): when everything in use is held by such
  // waiting callers, nothing would ever come back, and the newest of them is refused at once.
  boost::asio::awaitable<std::optional<Lease>> reserve(std::size_t bytes, std::chrono::nanoseconds limit,
                                                       std::size_t held = 0);
  // Takes `bytes` at once when they fit and no earlier request is waiting; otherwise nothing.
  std::optional<Lease> try_reserve(std::size_t bytes);

  std::size_t capacity() const;
  std::size_t in_use() const;
  // Requests waiting for room.
  std::size_t waiting() const;

 private:
  // Waits without a time limit; reserve() bounds it. Nothing when refused (see reserve()).
  boost::asio::awaitable<std::optional<Lease>> wait_for_room(std::size_t bytes, std::size_t held);
  std::shared_ptr<State> state_;
};

// The requests under way: at most `per_origin` to one origin (scheme, host and port) and
// `total` in all, so that one service that never answers cannot take the room of the others.
class RequestSlots {
  struct State;

 public:
  // A request's place, given up when the slot goes away.
  class Slot {
   public:
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept = default;
    ~Slot() = default;

   private:
    friend class RequestSlots;
    struct Held;
    explicit Slot(std::shared_ptr<Held> held) : held_(std::move(held)) {}
    std::shared_ptr<Held> held_;
  };
  // Why no slot was given: the requests already under way to the origin, or in all.
  struct Refusal {
    bool per_origin = false;  // else: total
    std::size_t in_flight = 0;
    std::size_t limit = 0;
  };

  RequestSlots(std::size_t per_origin, std::size_t total);
  // A slot for a request to `origin`, at once, or why not.
  std::variant<Slot, Refusal> take(const std::string& origin);

  std::size_t in_flight() const;

 private:
  std::shared_ptr<State> state_;
};

// What every relayed request shares.
struct RelayBounds {
  RelayBounds(std::size_t budget_bytes, std::size_t per_origin, std::size_t total)
      : budget(budget_bytes), slots(per_origin, total) {}
  RelayBudget budget;
  RequestSlots slots;
};

}  // namespace velmora::parts::strelon
