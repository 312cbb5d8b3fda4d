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
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
  std::array<boost::asio::cancellation_signal, N> signals;
  std::optional<boost::asio::any_completion_handler<void()>> on_all_done;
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
    std::optional<boost::asio::any_completion_handler<void()>> h;
    if (remaining == 0 && on_all_done) h.swap(on_all_done);
    lk.unlock();
    if (first) cancel_others();
    if (h) boost::asio::post(waiter_executor, [h = std::move(*h)]() mutable { std::move(h)(); });
  }

  // Runs on the strand.
  void cancel_others() {
    for (std::size_t j = 0; j < N; ++j) {
      bool pending;
      {
        std::lock_guard lk(m);
        pending = !done[j];
      }
      if (pending) signals[j].emit(boost::asio::cancellation_type::terminal);
    }
  }
};

}  // namespace detail

template <typename... Ts>
boost::asio::awaitable<std::variant<select_value_t<Ts>...>> select(boost::asio::awaitable<Ts>... branches) {
  constexpr std::size_t N = sizeof...(Ts);
  static_assert(N >= 1, "select needs at least one branch");
  using Result = std::variant<select_value_t<Ts>...>;
  using State = detail::SelectState<Result, N>;

  auto ex = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(ex);
  auto state = std::make_shared<State>();
  std::tuple<boost::asio::awaitable<Ts>...> tasks(std::move(branches)...);

  std::array<std::function<void()>, N> launchers;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((launchers[I] =
          [&, state] {
            using T = std::tuple_element_t<I, std::tuple<Ts...>>;
            auto done = boost::asio::bind_cancellation_slot(
                state->signals[I].slot(),
                boost::asio::bind_executor(strand, [state](std::exception_ptr e, auto&&... v) {
                  if constexpr (std::is_void_v<T>) {
                    state->template finish<I>(e, std::monostate{});
                  } else {
                    state->template finish<I>(e, std::forward<decltype(v)>(v)...);
                  }
                }));
            boost::asio::co_spawn(strand, std::move(std::get<I>(tasks)), std::move(done));
          }),
     ...);
  }
  (std::make_index_sequence<N>{});

  std::array<std::size_t, N> order{};
  detail::random_order(order.data(), N);
  for (std::size_t i : order) launchers[i]();

  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [state, strand](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock lk(state->m);
        state->waiter_executor = boost::asio::get_associated_executor(handler);
        if (state->remaining == 0) {
          lk.unlock();
          auto wex = state->waiter_executor;
          boost::asio::post(wex, [h = std::move(handler)]() mutable { std::move(h)(); });
          return;
        }
        state->on_all_done.emplace(std::move(handler));
        lk.unlock();
        // Cancelling the select cancels every branch; it then completes once they are done.
        if (slot.is_connected()) {
          slot.assign([state, strand](boost::asio::cancellation_type) {
            boost::asio::post(strand, [state] { state->cancel_others(); });
          });
        }
      },
      boost::asio::use_awaitable);

  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(*state->result);
}

}  // namespace velmora::platform
