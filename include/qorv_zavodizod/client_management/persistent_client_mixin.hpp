// Ownership of an invoker's provider client, held by the invoker as a member. Ephemeral: a fresh
// client per call, closed when the call ends. Persistent: one client built at registration, rebuilt
// once (under a lock) when found closed, optionally handed out and tracked by a ClientManager.
// Calls on different threads may share it: the retained client is read and replaced under a mutex.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "qorv_core/concurrency.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/client_management/client_manager.hpp"
#include "qorv_zavodizod/client_management/hooked_client.hpp"
#include "qorv_zavodizod/schema/config.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::client_management {

inline constexpr std::string_view PERSISTENT_CLIENT_MIXIN_LOGGER_NAME =
    "qorv_zavodizod.client_management.persistent_client_mixin";

class PersistentClientMixin {
 public:
  // Builds a new client from the invoker's own arguments (client_kwargs, client_config->http_client()).
  using CreateClient = std::function<std::shared_ptr<ManagedClient>()>;

  explicit PersistentClientMixin(CreateClient create_client) : create_client_(std::move(create_client)) {}
  PersistentClientMixin(const PersistentClientMixin&) = delete;
  PersistentClientMixin& operator=(const PersistentClientMixin&) = delete;

  // Set by the invoker before _register_client().
  schema::ClientConfig::Ptr client_config;
  utils::AnyMap client_kwargs;
  std::optional<schema::ModelId> _model_id;

  bool _is_ephemeral() const;

  // The retained client: a HookedClient's raw client, else the client itself; null when none is
  // retained. Throws ZavodizodRuntimeError in ephemeral mode.
  std::shared_ptr<void> client() const;
  // The retained client as a T (null when none is retained). A retained client of another type,
  // e.g. one a caller set, throws ZavodizodTypeError; ZavodizodRuntimeError in ephemeral mode.
  template <class T>
  std::shared_ptr<T> checked_client() const {
    const auto c = retained_for_read();
    if (!c) return nullptr;
    return raw_client_as<T>(c);
  }
  // The raw client of a client handed out by _get_client as a T; ZavodizodTypeError when it is
  // of another type.
  template <class T>
  static std::shared_ptr<T> raw_client_as(const std::shared_ptr<ManagedClient>& client) {
    if (auto hooked = std::dynamic_pointer_cast<HookedClient<T>>(client)) return hooked->raw_client();
    if constexpr (std::is_polymorphic_v<T>)
      if (auto direct = std::dynamic_pointer_cast<T>(client)) return direct;
    wrong_client_type(client.get(), typeid(T));
  }
  [[noreturn]] static void wrong_client_type(const ManagedClient* client, const std::type_info& expected);

  // Typed form of client(): null when the retained client is not a T.
  template <class T>
  std::shared_ptr<T> client_as() const {
    const auto c = retained_for_read();
    if (!c) return nullptr;
    if (auto hooked = std::dynamic_pointer_cast<HookedClient<T>>(c)) return hooked->raw_client();
    if constexpr (std::is_polymorphic_v<T>) return std::dynamic_pointer_cast<T>(c);
    return nullptr;
  }
  // Stores the client unmanaged; a value that is not a HookedClient is wrapped with its default
  // teardown. The previous client is neither closed nor released.
  template <class T>
  void set_client(std::shared_ptr<T> value) {
    check_settable();
    std::shared_ptr<ManagedClient> stored;
    if constexpr (std::is_base_of_v<HookedClientBase, T>) {
      if (!value) throw exceptions::ZavodizodValueError(std::string(detail::NO_CLOSE_MESSAGE));
      stored = std::move(value);
    } else {
      stored = std::make_shared<HookedClient<T>>(std::move(value));
    }
    std::lock_guard lock(_client_mutex);
    _client = std::move(stored);
    _client_is_managed = false;
  }

  // Drops the retained client, closing it unless a manager tracks it, the caller supplied the
  // transport, or it is already closed.
  qorv_core::Task<void> release_resources();

  // The arguments a provider client is built from: `extra` (the caller's further arguments), then
  // "api_key", "base_url", "timeout" and "max_retries" (the client never retries: the invoker does),
  // which replace any of `extra`'s.
  static utils::AnyMap make_client_kwargs(std::optional<utils::AnyMap> extra, utils::Value api_key,
                                          std::string base_url, utils::Value timeout);

  // Makes a provider client from client_kwargs, with the client configuration's injected transport
  // ("http_client") when it has one: `from_kwargs(arguments)` builds the raw client, `teardown`
  // closes it (the raw client's own close when empty).
  template <class Raw, class FromKwargs>
  std::shared_ptr<ManagedClient> make_hooked_client(FromKwargs&& from_kwargs,
                                                    TeardownHook<Raw> teardown = nullptr) const {
    utils::AnyMap arguments;
    if (client_config && !client_config->http_client().is_null())
      arguments.set("http_client", client_config->http_client());
    for (const auto& [name, value] : client_kwargs) arguments.set(name, value);
    std::shared_ptr<Raw> raw = std::forward<FromKwargs>(from_kwargs)(arguments);
    return std::make_shared<HookedClient<Raw>>(std::move(raw), std::move(teardown));
  }

  void _register_client();
  std::pair<std::shared_ptr<ManagedClient>, bool> _build_client();
  std::shared_ptr<ManagedClient> _create_client() const { return create_client_(); }

  // Runs `body` with the client for one provider call: a fresh client in ephemeral mode (closed on
  // the way out, and the body's error always passes through), the retained one in persistent mode.
  template <class F>
  auto _get_client(F body) -> std::invoke_result_t<F&, std::shared_ptr<ManagedClient>> {
    if (!_is_ephemeral()) co_return co_await body(co_await _ensure_client());
    co_return co_await _with_fresh_client(std::move(body));
  }

  // The ephemeral form of _get_client, in a coroutine of its own so that the persistent form's
  // frame, held for the whole call, has no room for it.
  template <class F>
  auto _with_fresh_client(F body) -> std::invoke_result_t<F&, std::shared_ptr<ManagedClient>> {
    using TaskT = std::invoke_result_t<F&, std::shared_ptr<ManagedClient>>;
    using R = typename TaskT::value_type;
    auto fresh = _create_client();
    auto used = co_await fresh->aenter(fresh);
    std::exception_ptr error;
    std::optional<detail_stored<R>> result;
    try {
      if constexpr (std::is_void_v<R>) {
        co_await body(used);
        result.emplace();
      } else {
        result.emplace(co_await body(used));
      }
    } catch (...) {
      error = std::current_exception();
    }
    co_await fresh->aexit(error);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
  }

  qorv_core::Task<std::shared_ptr<ManagedClient>> _ensure_client();

  // State readers.
  std::shared_ptr<ManagedClient> _client_handle() const {
    std::lock_guard lock(_client_mutex);
    return _client;
  }
  bool _client_is_managed_flag() const {
    std::lock_guard lock(_client_mutex);
    return _client_is_managed;
  }

 private:
  template <class R>
  using detail_stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  std::shared_ptr<ManagedClient> retained_for_read() const;
  void check_settable() const;
  bool manager_shutting_down() const;

  CreateClient create_client_;
  // Guards _client and _client_is_managed; never held across a suspension.
  mutable std::mutex _client_mutex;
  std::shared_ptr<ManagedClient> _client;
  bool _client_is_managed = false;
  // Serialises release_resources().
  std::unique_ptr<qorv_core::AsyncMutex> _client_lock;
};

}  // namespace qorv_zavodizod::client_management
