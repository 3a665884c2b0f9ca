// Internal: runs an operation against a deadline. The operation must report failures as
// values (not exceptions), so that a failure is not mistaken for the timer's win.
#pragma once

#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorv_core/task.hpp"

namespace qorv_core::net::detail {

// None when the deadline passed first (the operation is then cancelled).
template <class T>
Task<std::optional<T>> timed(Task<T> op, std::chrono::milliseconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
  auto result = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (result.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(result));
}

}  // namespace qorv_core::net::detail
