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
