// Coroutine task type and cancellation detection.
#pragma once

#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qorv_core {

// Every asynchronous operation of the library is a coroutine returning Task<T>.
template <class T = void>
using Task = boost::asio::awaitable<T>;

// True when the error is a cancellation (Asio's operation_aborted or a cancelled task).
bool is_cancellation(const std::exception_ptr& error) noexcept;

}  // namespace qorv_core
