// Adapts a raw provider client to ManagedClient: its teardown hook closes it exactly once under
// an async lock, is_closed probes the raw client, and the async scope forwards to the raw client's
// own scope when it has one. The raw client is reached through raw_client() or `->`.
#pragma once

#include <atomic>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "qorv_core/concurrency.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/client_management/client_manager.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::client_management {

namespace detail {

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<qorv_core::Task<T>> : std::true_type {};
template <class T>
inline constexpr bool is_task_v = is_task<std::decay_t<T>>::value;

template <class R>
concept HasAclose = requires(R& r) { r.aclose(); };
template <class R>
concept HasClose = requires(R& r) { r.close(); };
template <class R>
concept HasAsyncClose = HasClose<R> && requires(R& r) {
  { r.close() } -> std::same_as<qorv_core::Task<void>>;
};
template <class R>
concept HasIsClosedFlag = requires(R& r) {
  requires std::same_as<std::remove_cvref_t<decltype(r.is_closed)>, bool>;
};
template <class R>
concept HasIsClosedCall = requires(R& r) { r.is_closed(); };
template <class R>
concept HasAenter = requires(R& r) { r.aenter(); };
template <class R>
concept HasAexit = requires(R& r, std::exception_ptr e) { r.aexit(e); };

inline constexpr std::string_view NO_CLOSE_MESSAGE =
    "The client does not expose a standard close method (aclose, coroutine close, or sync close). Provide an explicit "
    "teardown hook or pass noop_hook for unmanaged clients.";

template <class V>
std::optional<bool> exit_result(V&& value) {
  if constexpr (std::is_same_v<std::decay_t<V>, std::optional<bool>>) {
    return value;
  } else {
    return static_cast<bool>(value);
  }
}

}  // namespace detail

// Closes one raw client; an empty result means there is nothing to await.
template <class Raw>
using TeardownHook = std::function<std::optional<qorv_core::Task<void>>(std::shared_ptr<Raw>)>;

// Calls aclose() and awaits it when it is awaitable.
template <detail::HasAclose Raw>
std::optional<qorv_core::Task<void>> async_aclose_hook(std::shared_ptr<Raw> raw) {
  return [](std::shared_ptr<Raw> r) -> qorv_core::Task<void> {
    if constexpr (detail::is_task_v<decltype(r->aclose())>) {
      co_await r->aclose();
    } else {
      r->aclose();
    }
  }(std::move(raw));
}

// Calls close() and awaits it when it is awaitable.
template <detail::HasClose Raw>
std::optional<qorv_core::Task<void>> async_close_hook(std::shared_ptr<Raw> raw) {
  return [](std::shared_ptr<Raw> r) -> qorv_core::Task<void> {
    if constexpr (detail::is_task_v<decltype(r->close())>) {
      co_await r->close();
    } else {
      r->close();
    }
  }(std::move(raw));
}

// Runs a blocking close() on the worker pool, so the event loop keeps serving other tasks.
template <detail::HasClose Raw>
std::optional<qorv_core::Task<void>> sync_close_hook(std::shared_ptr<Raw> raw) {
  return [](std::shared_ptr<Raw> r) -> qorv_core::Task<void> {
    if constexpr (detail::is_task_v<decltype(r->close())>) {
      co_await r->close();
    } else {
      co_await qorv_core::asyncify([r] { r->close(); })();
    }
  }(std::move(raw));
}

// Does nothing: for clients the caller owns or that hold no resources.
template <class Raw>
std::optional<qorv_core::Task<void>> noop_hook(std::shared_ptr<Raw> /*raw*/) {
  return std::nullopt;
}

// The standard hook that fits the raw client's close operation: aclose wins, then an async close,
// then a blocking close. Throws ZavodizodValueError when the client has none.
template <class Raw>
TeardownHook<Raw> resolve_default_teardown_hook() {
  if constexpr (detail::HasAclose<Raw>) {
    return &async_aclose_hook<Raw>;
  } else if constexpr (detail::HasAsyncClose<Raw>) {
    return &async_close_hook<Raw>;
  } else if constexpr (detail::HasClose<Raw>) {
    return &sync_close_hook<Raw>;
  } else {
    throw exceptions::ZavodizodValueError(std::string(detail::NO_CLOSE_MESSAGE));
  }
}

// Common base of every HookedClient: type-erased access to the raw client.
class HookedClientBase : public ManagedClient {
 public:
  virtual std::shared_ptr<void> raw_client_ptr() const = 0;
};

template <class Raw>
class HookedClient : public HookedClientBase {
 public:
  // Without a hook, the default one for Raw; a null raw client has no close operation.
  explicit HookedClient(std::shared_ptr<Raw> raw_client, TeardownHook<Raw> teardown = nullptr)
      : raw_client_(std::move(raw_client)) {
    if (teardown) {
      _teardown = std::move(teardown);
    } else {
      if (!raw_client_) throw exceptions::ZavodizodValueError(std::string(detail::NO_CLOSE_MESSAGE));
      _teardown = resolve_default_teardown_hook<Raw>();
    }
  }

  const std::shared_ptr<Raw>& raw_client() const noexcept { return raw_client_; }
  std::shared_ptr<void> raw_client_ptr() const override { return raw_client_; }
  Raw* operator->() const noexcept { return raw_client_.get(); }

  // Runs the teardown hook once; concurrent calls wait for the first. A failed hook leaves the
  // wrapper open, so the next close runs it again.
  qorv_core::Task<void> close() override {
    if (_closed) co_return;
    auto guard = co_await _close_lock.scoped_lock();
    if (_closed) co_return;
    if (auto pending = _teardown(raw_client_)) co_await std::move(*pending);
    _closed = true;
  }

  // Closed by the wrapper, else whatever the raw client reports (false when it reports nothing usable).
  bool is_closed() const override {
    if (_closed) return true;
    if (!raw_client_) return false;
    if constexpr (detail::HasIsClosedFlag<Raw>) {
      return static_cast<bool>(raw_client_->is_closed);
    } else if constexpr (detail::HasIsClosedCall<Raw>) {
      using R = decltype(raw_client_->is_closed());
      if constexpr (std::is_same_v<std::decay_t<R>, bool>) {
        std::exception_ptr error;
        try {
          return raw_client_->is_closed();
        } catch (...) {
          error = std::current_exception();
        }
        if (qorv_core::is_cancellation(error)) std::rethrow_exception(error);
        return false;
      } else {
        return false;  // an async or non-boolean probe is never run
      }
    } else {
      return false;
    }
  }

  qorv_core::Task<std::shared_ptr<ManagedClient>> aenter(std::shared_ptr<ManagedClient> self) override {
    if constexpr (detail::HasAenter<Raw>) {
      if (raw_client_) co_await raw_client_->aenter();
    }
    co_return self;
  }

  // Forwards to the raw client's own scope exit when it has one (the hook is then not run);
  // otherwise closes through the hook.
  qorv_core::Task<std::optional<bool>> aexit(std::exception_ptr error) override {
    if constexpr (detail::HasAexit<Raw>) {
      auto guard = co_await _close_lock.scoped_lock();
      if (_closed) co_return std::nullopt;
      using R = decltype(raw_client_->aexit(error));
      std::optional<bool> result;
      if constexpr (detail::is_task_v<R>) {
        using V = typename std::decay_t<R>::value_type;
        if constexpr (std::is_void_v<V>) {
          co_await raw_client_->aexit(error);
        } else {
          result = detail::exit_result(co_await raw_client_->aexit(error));
        }
      } else if constexpr (std::is_void_v<R>) {
        raw_client_->aexit(error);
      } else {
        result = detail::exit_result(raw_client_->aexit(error));
      }
      _closed = true;
      co_return result;
    } else {
      co_await close();
      co_return std::nullopt;
    }
  }

 private:
  std::shared_ptr<Raw> raw_client_;
  TeardownHook<Raw> _teardown;
  // Read by every call (is_closed) on any thread, set under _close_lock.
  std::atomic<bool> _closed{false};
  qorv_core::AsyncMutex _close_lock;
};

}  // namespace qorv_zavodizod::client_management
