// Internal: runs an asynchronous operation against a deadline without exceptions on either side.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include "qorv_core/task.hpp"

namespace qorv_core::net::detail {

template <class Signature>
struct completion_values;
template <class R, class... Args>
struct completion_values<R(Args...)> {
  using type = std::tuple<std::decay_t<Args>...>;
};

// The completion arguments of a deferred operation, as a tuple.
template <class Op>
using timed_result_t = typename completion_values<boost::asio::completion_signature_of_t<Op>>::type;

// Races `op` (a deferred operation that reports failures as values) against `deadline`'s expiry.
// None when the deadline passed first (the operation is then cancelled); otherwise the operation's
// own completion values. An outside cancellation reaches both sides: the timer's abort is never
// taken for a time-out, so the operation's own result (normally operation_aborted) comes out.
// The timer's expiry is left as it is, so one timer can bound several operations in a row.
template <class Op>
Task<std::optional<timed_result_t<Op>>> timed(boost::asio::steady_timer& deadline, Op op) {
  namespace asio = boost::asio;
  using Result = timed_result_t<Op>;
  constexpr std::size_t kValues = std::tuple_size_v<Result>;
  auto all = co_await asio::experimental::make_parallel_group(std::move(op), deadline.async_wait(asio::deferred))
                 .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  const auto& order = std::get<0>(all);
  const boost::system::error_code& timer_ec = std::get<kValues + 1>(all);
  if (order[0] == 1 && !timer_ec) co_return std::nullopt;
  co_return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return Result(std::move(std::get<I + 1>(all))...);
  }(std::make_index_sequence<kValues>{});
}

// The same with a deadline `timeout` from now.
template <class Op>
Task<std::optional<timed_result_t<Op>>> timed(Op op, std::chrono::milliseconds timeout) {
  boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, timeout);
  co_return co_await timed(deadline, std::move(op));
}

}  // namespace qorv_core::net::detail
