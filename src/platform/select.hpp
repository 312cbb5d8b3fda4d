// "Wait for whichever of these completes first": runs several awaitables at once, gives the
// result of the first one to complete and cancels the others. The branches are started in a
// fresh random order on every call, so when several are ready at the same moment each of
// them wins with about the same chance (no branch is favoured for being listed first).
//
//   auto r = co_await select(rx.changed(), tail_logs(id));
//   if (r.index() == 0) { ... signal changed ... } else { ... tailing returned ... }
//
// The result is a std::variant whose index is the position of the winning branch; a branch
// of type awaitable<void> gives std::monostate. When the winner throws, select() rethrows.
// select() returns only after every loser has finished (each receives a terminal
// cancellation at its current await point and its outcome is discarded), so nothing keeps
// running in the background. A loser that completed at the same moment as the winner loses
// its result: race only operations whose result may be dropped, or wait for readiness (for
// example Channel::ready()) and take the item afterwards.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/channel.hpp"

namespace velmora::platform {

template <typename T>
using select_value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// A random permutation of 0..n-1 (thread-local generator seeded from std::random_device).
void random_order(std::size_t* indices, std::size_t n);

template <typename Result, std::size_t N>
struct SelectState {
  std::mutex m;
  std::optional<std::size_t> winner;
  std::optional<Result> result;
  std::exception_ptr error;
  std::size_t remaining = N;
  std::array<bool, N> done{};
  std::array<bool, N> started{};
  std::array<bool, N> cancel_before_start{};
  std::array<boost::asio::cancellation_signal, N> signals;
  ErasedHandler<> on_all_done;
  boost::asio::any_io_executor waiter_executor;

  // Runs on the strand: records one branch's outcome.
  template <std::size_t I, typename V>
  void finish(std::exception_ptr e, V&& v) {
    std::unique_lock lk(m);
    done[I] = true;
    bool first = !winner;
    if (first) {
      winner = I;
      if (e) {
        error = e;
      } else {
        result.emplace(std::in_place_index<I>, std::forward<V>(v));
      }
    }
    --remaining;
    ErasedHandler<> h;
    if (remaining == 0 && on_all_done) h = std::move(on_all_done);
    lk.unlock();
    if (first) cancel_others();
    if (h) boost::asio::post(waiter_executor, [h = std::move(h)]() mutable { std::move(h)(); });
  }

  // Runs on the strand. A branch that has not started yet is not signalled (a cancellation
  // delivered before a spawned coroutine's first step escapes its completion); it is marked
  // instead and ends at once when it starts.
  void cancel_others() {
    for (std::size_t j = 0; j < N; ++j) {
      bool signal = false;
      {
        std::lock_guard lk(m);
        if (done[j]) continue;
        if (started[j]) {
          signal = true;
        } else {
          cancel_before_start[j] = true;
        }
      }
      if (signal) signals[j].emit(boost::asio::cancellation_type::terminal);
    }
  }
};

// The body of one branch, running on the select's strand. Cancellation reaches the branch
// only while its own awaitable runs: a coroutine spawned with a cancellation slot throws from
// its internal start and finish steps when cancelled there, which would escape the spawn.
template <std::size_t I, typename T, typename State>
boost::asio::awaitable<T> select_branch(std::shared_ptr<State> state, boost::asio::awaitable<T> inner) {
  {
    std::lock_guard lk(state->m);
    if (state->cancel_before_start[I]) {
      throw boost::system::system_error(boost::asio::error::operation_aborted, "select");
    }
    state->started[I] = true;
  }
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(inner);
    } catch (...) {
      error = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(inner));
    } catch (...) {
      error = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (error) std::rethrow_exception(error);
    co_return std::move(*value);
  }
}

}  // namespace detail

namespace detail {

// Starts the branches in random order on a strand of the awaiting coroutine's executor and
// completes the awaiting coroutine once every branch has finished. Kept out of the coroutine
// body on purpose: plain code is easier to reason about across threads.
template <typename State, typename... Ts>
struct SelectInitiation {
  std::shared_ptr<State> state;
  std::tuple<boost::asio::awaitable<Ts>...> tasks;

  // Once the last branch is started the select may complete on another thread and free the
  // frame that holds this object and the handler's cancellation slot: nothing here may touch
  // either after that point.
  template <typename Handler>
  void operator()(Handler concrete) {
    constexpr std::size_t N = sizeof...(Ts);
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(concrete);
    auto slot = boost::asio::get_associated_cancellation_slot(concrete);
    ErasedHandler<> handler(std::move(concrete));
    auto strand = boost::asio::make_strand(ex);
    // Cancelling the select cancels every branch; it then completes once they are done.
    if (slot.is_connected()) {
      slot.assign([st = state, strand](boost::asio::cancellation_type) {
        boost::asio::post(strand, [st] { st->cancel_others(); });
      });
    }
    {
      std::lock_guard lk(state->m);
      state->waiter_executor = ex;
      state->on_all_done = std::move(handler);
    }
    std::array<std::size_t, N> order{};
    random_order(order.data(), N);
    for (std::size_t i : order) launch(i, strand, std::make_index_sequence<N>{});
  }

  template <typename Strand, std::size_t... I>
  void launch(std::size_t which, const Strand& strand, std::index_sequence<I...>) {
    ((which == I ? launch_one<I>(strand) : void()), ...);
  }

  template <std::size_t I, typename Strand>
  void launch_one(const Strand& strand) {
    using T = std::tuple_element_t<I, std::tuple<Ts...>>;
    auto done = boost::asio::bind_cancellation_slot(
        state->signals[I].slot(), boost::asio::bind_executor(strand, [st = state](std::exception_ptr e, auto&&... v) {
          if constexpr (std::is_void_v<T>) {
            st->template finish<I>(e, std::monostate{});
          } else {
            st->template finish<I>(e, std::forward<decltype(v)>(v)...);
          }
        }));
    boost::asio::co_spawn(strand, select_branch<I>(state, std::move(std::get<I>(tasks))), std::move(done));
  }
};

}  // namespace detail

template <typename... Ts>
boost::asio::awaitable<std::variant<select_value_t<Ts>...>> select(boost::asio::awaitable<Ts>... branches) {
  static_assert(sizeof...(Ts) >= 1, "select needs at least one branch");
  using State = detail::SelectState<std::variant<select_value_t<Ts>...>, sizeof...(Ts)>;
  auto state = std::make_shared<State>();
  // Named first: g++ 12 destroys an aggregate temporary twice inside a co_await expression.
  detail::SelectInitiation<State, Ts...> initiation{state, {std::move(branches)...}};
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(std::move(initiation),
                                                                                     boost::asio::use_awaitable);
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(*state->result);
}

}  // namespace velmora::platform
