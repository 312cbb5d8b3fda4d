// "Once started, this finishes": runs an awaitable that a cancellation of the caller must not cut
// short, for work whose effect outside cannot be taken back half way (frames already written to a
// peer, whose outcome the caller must record).
//
//   auto outcome = co_await run_to_end(write_frames(...));
//
// A cancellation that comes before the call throws as usual and nothing starts. One that comes
// while the work runs is not passed on; the work ends by itself, its result is returned, and the
// cancellation takes effect at the caller's next await. The work must end by itself in bounded
// time (its writes have time limits).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace velmora::platform {

template <typename T>
boost::asio::awaitable<T> run_to_end(boost::asio::awaitable<T> work) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto token = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(executor, std::move(work), token);
  } else {
    co_return co_await boost::asio::co_spawn(executor, std::move(work), token);
  }
}

}  // namespace velmora::platform
