// The bytes of relayed answers that the Strelon tunnel holds at once. An answer takes its share
// before its body is read and keeps it until its message has been written to the broker, so
// however many requests run, the answers in memory stay within one bound.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

namespace velmora::parts::strelon {

class AnswerBudget {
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

   private:
    friend class AnswerBudget;
    Lease(std::shared_ptr<State> state, std::size_t bytes);
    void release();
    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;
  };

  explicit AnswerBudget(std::size_t capacity);

  // Waits until `bytes` fit beside the leases held, then takes them. Requests are served in the
  // order in which they were made, so a large one is not passed over for ever by smaller ones;
  // a request for more than the whole budget is cut to the whole budget.
  boost::asio::awaitable<Lease> reserve(std::size_t bytes);

  std::size_t capacity() const;
  std::size_t in_use() const;
  // Requests waiting for room.
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::parts::strelon
