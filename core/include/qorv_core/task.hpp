// Coroutine task type and cancellation detection.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qorv_core {

// Every asynchronous operation of the library is a coroutine returning Task<T>.
template <class T = void>
using Task = boost::asio::awaitable<T>;

// True when the error is a cancellation (Asio's operation_aborted or a cancelled task).
bool is_cancellation(const std::exception_ptr& error) noexcept;

// An error raised by the caller's own code (an event handler, a hook) on its way out through the
// library: neither translated nor retried, and rethrown as itself where the library's call ends
// (unwrap_caller_error). It has no std::exception base, so no `catch (const std::exception&)` of
// the library takes it for one of its own.
class CallerError {
 public:
  explicit CallerError(std::exception_ptr error) noexcept : error_(std::move(error)) {}
  const std::exception_ptr& error() const noexcept { return error_; }

 private:
  std::exception_ptr error_;
};

// `error` marked as the caller's; a cancellation, and an error already marked, pass as they are.
std::exception_ptr as_caller_error(std::exception_ptr error);
bool is_caller_error(const std::exception_ptr& error) noexcept;
// The caller's own error when `error` is marked, else `error` itself.
std::exception_ptr unwrap_caller_error(std::exception_ptr error) noexcept;

// Awaits `call()`, a call into the caller's code; what it raises leaves marked as the caller's.
template <class F>
auto run_caller_code(F call) -> Task<typename std::invoke_result_t<F&>::value_type> {
  using T = typename std::invoke_result_t<F&>::value_type;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await call();
      co_return;
    } else {
      co_return co_await call();
    }
  } catch (...) {
    error = std::current_exception();
  }
  std::rethrow_exception(as_caller_error(std::move(error)));
}

namespace detail {

// True when `ex` never runs two handlers at once (a strand).
bool runs_serially(const boost::asio::any_io_executor& ex) noexcept;
// A new strand on the executor `ex`.
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& ex);
// `ex` when it is a strand, else a new strand of it: where operations that a coroutine runs side by
// side (and whose completions would otherwise run on several threads at once) are started.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex);

// Awaits `task` into `*slot`, which outlives it in the awaiting frame (co_spawn needs results
// that are default-constructible).
template <class T>
Task<void> await_into(Task<T> task, std::optional<T>* slot) {
  slot->emplace(co_await std::move(task));
}

// Runs `task` on a strand: the awaiting coroutine's executor when it is one, else a new strand of
// it, so that what the task runs side by side never runs at once, also on an io_context run by
// several threads. Errors and cancellation pass through unchanged.
template <class T>
Task<T> on_strand(Task<T> task) {
  const auto ex = co_await boost::asio::this_coro::executor;
  if (runs_serially(ex)) co_return co_await std::move(task);
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(new_strand(ex), std::move(task), boost::asio::use_awaitable);
  } else {
    std::optional<T> result;
    co_await boost::asio::co_spawn(new_strand(ex), await_into(std::move(task), &result), boost::asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace detail

// Awaits `task` while its frame holds `owner`. A member coroutine's frame holds only `this` and
// starts lazily, so a public coroutine of a shared-owned object returns
// `keep_alive(weak_from_this().lock(), body(...))`: the object then lives until the call ends,
// even when the caller dropped its last reference before awaiting. A null owner keeps nothing.
template <class T>
Task<T> keep_alive([[maybe_unused]] std::shared_ptr<const void> owner, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return;
  } else {
    co_return co_await std::move(task);
  }
}

}  // namespace qorv_core
