/*
 * Gives an invoker one long-lived provider client, built on registration and rebuilt when it is
 * found closed. The client comes from the config's manager if there is one, otherwise from the
 * invoker's own factory method, and a flag records who has to close it. _client_mutex guards the
 * pointer and the flag for short steps, while the async _client_lock orders releases, which
 * suspend. With an ephemeral config no client is kept, and reading or setting it is an error.
 */
#include "qorv_zavodizod/client_management/persistent_client_mixin.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::client_management {

namespace {

const qorv_core::Logger& logger() {
  static const auto l = qorv_core::LoggerManager().get_logger(PERSISTENT_CLIENT_MIXIN_LOGGER_NAME);
  return *l;
}

std::string model_log(const std::optional<schema::ModelId>& id) { return id ? id->to_log_string() : std::string(); }

}  // namespace

bool PersistentClientMixin::_is_ephemeral() const {
  return client_config && client_config->lifecycle() == schema::ClientLifecycle::EPHEMERAL;
}

// Hands out a shared pointer copied under the mutex, so the client object stays alive for the
// caller even if a release drops it meanwhile.
std::shared_ptr<ManagedClient> PersistentClientMixin::retained_for_read() const {
  if (_is_ephemeral())
    throw exceptions::ZavodizodRuntimeError(
        "Client property is not accessible in ephemeral mode. Use a persistent client lifecycle and retry.");
  std::lock_guard lock(_client_mutex);
  return _client;
}

std::shared_ptr<void> PersistentClientMixin::client() const {
  const auto c = retained_for_read();
  // A hooked client is a wrapper, so callers get the raw client inside it; other clients are
  // returned as they are.
  if (auto hooked = std::dynamic_pointer_cast<HookedClientBase>(c)) return hooked->raw_client_ptr();
  return c;
}

void PersistentClientMixin::wrong_client_type(const ManagedClient* client, const std::type_info& expected) {
  // Dereferencing inside typeid names the object's actual class rather than ManagedClient, and the
  // null case is handled before it.
  const std::string held = client == nullptr ? std::string("no client") : qorv_core::demangled_type_name(typeid(*client));
  throw exceptions::ZavodizodTypeError("The provider client is " + held + ", not the " +
                                       qorv_core::demangled_type_name(expected) +
                                       " this invoker uses. Set a client of that type and retry.");
}

utils::AnyMap PersistentClientMixin::make_client_kwargs(std::optional<utils::AnyMap> extra, utils::Value api_key,
                                                        std::string base_url, utils::Value timeout) {
  // The extras go in first, so the four fixed settings replace extras of the same name.
  utils::AnyMap kwargs = extra ? std::move(*extra) : utils::AnyMap{};
  kwargs.set("api_key", std::move(api_key));
  kwargs.set("base_url", std::move(base_url));
  kwargs.set("timeout", std::move(timeout));
  kwargs.set("max_retries", constants::INVOKER_PROPAGATED_MAX_RETRIES);
  return kwargs;
}

void PersistentClientMixin::check_settable() const {
  if (_is_ephemeral()) throw exceptions::ZavodizodRuntimeError("Client property cannot be set in ephemeral mode.");
}

void PersistentClientMixin::_register_client() {
  if (!client_config)
    throw exceptions::ZavodizodRuntimeError(
        "_register_client() must be called after super().__init__(), which sets self.client_config. Call it after "
        "the parent constructor and retry.");
  std::lock_guard lock(_client_mutex);
  if (_is_ephemeral()) {
    _client.reset();
    _client_is_managed = false;
    return;
  }
  // The lock exists only after a registration with a persistent config, and release_resources
  // takes a missing lock to mean there is nothing to release.
  _client_lock = std::make_unique<qorv_core::AsyncMutex>();
  std::tie(_client, _client_is_managed) = _build_client();
}

std::pair<std::shared_ptr<ManagedClient>, bool> PersistentClientMixin::_build_client() {
  const auto& manager = client_config->manager();
  if (!manager) return {_create_client(), false};
  // Without a model id the provider is passed as empty text rather than left out, which keeps the
  // manager from deriving one from the log name.
  std::string provider = _model_id ? std::string(_model_id->provider.value()) : std::string();
  // The client settings serve as the identity, so reusing one config for the same provider with
  // other settings is refused by the manager.
  return manager->get_or_create(
      client_config, [this] { return _create_client(); }, client_kwargs, model_log(_model_id),
      std::optional<std::string>(std::move(provider)));
}

bool PersistentClientMixin::manager_shutting_down() const {
  if (!_client_is_managed) return false;
  const auto& manager = client_config->manager();
  // True just for tracked clients. Once the manager is closing it hands out untracked ones, so
  // after one rebuild this turns false and the new client is kept.
  return manager && (manager->is_closing() || manager->is_closed());
}

qorv_core::Task<std::shared_ptr<ManagedClient>> PersistentClientMixin::_ensure_client() {
  if (_is_ephemeral())
    throw exceptions::ZavodizodRuntimeError(
        "_ensure_client() must not be called in ephemeral mode; use _get_client() instead.");
  // Building a client does not suspend: the check and the rebuild run under the mutex, so that
  // concurrent calls finding the client closed rebuild it once.
  std::lock_guard lock(_client_mutex);
  if (!_client || _client->is_closed() || manager_shutting_down())
    std::tie(_client, _client_is_managed) = _build_client();
  co_return _client;
}

qorv_core::Task<void> PersistentClientMixin::release_resources() {
  if (_is_ephemeral() || !_client_lock) co_return;
  auto guard = co_await _client_lock->scoped_lock();
  std::shared_ptr<ManagedClient> client;
  {
    std::lock_guard lock(_client_mutex);
    // A tracked client may be shared with other invokers, so its closing is left to the manager.
    if (_client_is_managed) {
      logger().debug("Skipping release_resources for " + model_log(_model_id) +
                     ": client is tracked by a ClientManager.");
      co_return;
    }
    client = _client;
  }
  // With an http_client in the config the client is dropped without being closed. If the close
  // throws, the pointer is kept and a later call can try again.
  if (client && client_config->http_client().is_null() && !client->is_closed()) co_await client->close();
  std::lock_guard lock(_client_mutex);
  // The mutex was free during the close, so _ensure_client may have stored a new client by now;
  // only the one handled here is dropped.
  if (_client == client) _client.reset();
}

}  // namespace qorv_zavodizod::client_management
