// Retrying an asynchronous operation: per-attempt timeout, error translation, retry decision
// and capped exponential backoff.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorv_core/concurrency.hpp"
#include "qorv_core/retry_config.hpp"
#include "qorv_core/task.hpp"

namespace qorv_core {

namespace detail {

// Passes the error through the translators, in order. A translator returning null keeps the error.
std::exception_ptr translate_error(const RetryConfig& config, std::exception_ptr error);
bool should_retry(const RetryConfig& config, const std::exception_ptr& error);
// True for the retry facility's own TimeoutError (not its subclasses).
bool is_timeout_error(const std::exception_ptr& error) noexcept;
// The first time-out (a TimeoutErrorKind) in the error's chain of causes and nested errors, the error
// itself included; null when there is none.
std::exception_ptr timeout_in_chain(const std::exception_ptr& error) noexcept;
// True when the error, or an error it wraps, is a time-out (a transport's read time-out).
bool is_timeout_fault(const std::exception_ptr& error) noexcept;
// The delay to sleep, jitter applied when configured.
std::chrono::steady_clock::duration retry_sleep(const RetryConfig& config, int retry_index,
                                                const std::exception_ptr& error);
std::optional<std::chrono::steady_clock::duration> attempt_timeout(const RetryConfig& config);
[[noreturn]] void throw_timeout(double seconds);

// Awaits the task, keeping its result in `slot` or its error in `error`.
template <class R>
Task<void> store_outcome(Task<R> task, std::optional<stored_t<R>>& slot, std::exception_ptr& error) {
  try {
    co_await store_result<R>(std::move(task), slot);
  } catch (...) {
    error = std::current_exception();
  }
}

template <class R>
Task<R> run_attempt(Task<R> attempt, const RetryConfig& config) {
  namespace asio = boost::asio;
  auto limit = attempt_timeout(config);
  if (!limit) co_return co_await std::move(attempt);
  // The attempt and its timer complete on one strand, whatever threads run the caller's executor.
  const auto executor = serial_executor(co_await asio::this_coro::executor);
  asio::steady_timer timer(executor, *limit);
  std::optional<stored_t<R>> result;
  std::exception_ptr error;
  // The first of the two to end cancels the other, and the group completes once both ended. A
  // failing attempt completes normally (its error kept aside); the timer reports its end as a
  // value. The timer waits as a plain operation, not as a coroutine of its own.
  auto [order, spawn_error, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, store_outcome<R>(std::move(attempt), result, error), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 1) {
    // A timer cancelled before the attempt ended: the whole call was cancelled from outside.
    if (timer_ec) {
      if (error) std::rethrow_exception(error);
      throw_cancelled();
    }
    throw_timeout(*config.timeout);
  }
  if (spawn_error) std::rethrow_exception(spawn_error);
  if (error) {
    // A time-out that ended the attempt once its own limit had passed too (a transport's equal
    // limit that won the race) is the attempt's time-out: one fault, one error, whichever fired.
    if (std::chrono::steady_clock::now() >= timer.expiry() && is_timeout_fault(error)) throw_timeout(*config.timeout);
    std::rethrow_exception(error);
  }
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace detail

// Runs op() until it succeeds or the configuration stops it. Each attempt is bounded by the
// timeout (over time: TimeoutError). Every other failure but a cancellation and a CallerError
// passes through the translators before the retry decision. A cancellation, during an attempt or a
// backoff sleep, and a CallerError propagate at once, untranslated. Returns the successful result
// or rethrows the final error.
// An attempt that ignores cancellation (a blocking call) is awaited to its end before the
// timeout error is raised.
template <class F>
auto retry(F op, RetryConfig config = {}) -> Task<typename std::invoke_result_t<F&>::value_type> {
  using R = typename std::invoke_result_t<F&>::value_type;
  for (int retry_index = 0;; ++retry_index) {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        co_await detail::run_attempt<R>(op(), config);
        co_return;
      } else {
        co_return co_await detail::run_attempt<R>(op(), config);
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (is_cancellation(error)) std::rethrow_exception(error);
    // An attempt may turn the cancellation of this coroutine into another error.
    // Named first: g++ 12 cannot read a member access on a parenthesised co_await.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) detail::throw_cancelled();
    // The caller's own error is the caller's: not translated, not retried.
    if (is_caller_error(error)) std::rethrow_exception(error);
    if (!detail::is_timeout_error(error)) error = detail::translate_error(config, std::move(error));
    if (retry_index >= config.max_retries || !detail::should_retry(config, error)) std::rethrow_exception(error);
    boost::asio::steady_timer sleep(co_await boost::asio::this_coro::executor,
                                    detail::retry_sleep(config, retry_index, error));
    co_await sleep.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace qorv_core
