// Runs one coroutine to its end on a fresh io_context and gives its result.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::testing {

template <typename T>
T run_coro(boost::asio::awaitable<T> aw) {
  boost::asio::io_context ctx;
  if constexpr (std::is_void_v<T>) {
    auto f = boost::asio::co_spawn(ctx, std::move(aw), boost::asio::use_future);
    ctx.run();
    f.get();
  } else {
    std::optional<T> out;
    auto body = [](boost::asio::awaitable<T> a, std::optional<T>& o) -> boost::asio::awaitable<void> {
      o.emplace(co_await std::move(a));
    };
    auto f = boost::asio::co_spawn(ctx, body(std::move(aw), out), boost::asio::use_future);
    ctx.run();
    f.get();
    return std::move(*out);
  }
}

}  // namespace velmora::testing
