// Runs a coroutine to completion on a private io_context (for tests).
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "qorv_core/task.hpp"

namespace qorv_test {

namespace detail {

// Spawns the coroutine `make` returns on a private io_context, runs it to the end and rethrows what it
// threw. Compiled once, so test files do not each instantiate co_spawn, use_future and the executor
// conversions.
void run_void_task(const std::function<qorv_core::Task<void>()>& make);

template <class>
struct TaskValue;
template <class T, class Executor>
struct TaskValue<boost::asio::awaitable<T, Executor>> {
  using type = T;
};

}  // namespace detail

// `make` is called with the callable kept alive until the coroutine ends, so lambda
// captures stay valid: run_task([&]() -> qorv_core::Task<int> { ... });
template <class F>
auto run_task(F make) {
  using T = typename detail::TaskValue<std::invoke_result_t<F&>>::type;
  if constexpr (std::is_void_v<T>) {
    detail::run_void_task([&make]() -> qorv_core::Task<void> { co_await make(); });
  } else {
    std::optional<T> result;
    detail::run_void_task([&make, &result]() -> qorv_core::Task<void> { result.emplace(co_await make()); });
    return std::move(*result);
  }
}

}  // namespace qorv_test
