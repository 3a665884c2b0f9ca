// Coroutine task type and cancellation detection.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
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
