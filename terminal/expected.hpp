// A value or a typed error: the return type of the terminal library's operations that can
// fail. Unlike platform::Result, the error keeps its own type, so callers can tell the
// variants apart (for instance an end of stream from a malformed frame).
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/result.hpp"

namespace edge_terminal {

// For operations that give nothing back but may fail: Expected<Unit, E>.
using Unit = velmora::platform::Unit;

template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  // Asio's co_spawn needs a default value for the result it hands over together with an
  // exception; a default Expected holds a default T.
  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)
  // Builds the value in place from `args`, without a temporary T.
  template <typename... Args>
  explicit Expected(std::in_place_t, Args&&... args) : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

}  // namespace edge_terminal
