/*
 * Keeps a table of provider clients so that invokers built from the same config object share one
 * client, and closes them together. Lookups create or reuse a client under a mutex; release works
 * on a copy of the table, because closing a client suspends. While a release runs, and after one
 * succeeds, new requests get an untracked client that the caller must close. A release with
 * failures keeps the failed clients and leaves the manager open, so it can be repeated.
 */
#include "qorv_zavodizod/client_management/client_manager.hpp"

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::client_management {

namespace {

constexpr std::string_view kProviderSeparator = "/";

const qorv_core::Logger& logger() {
  static const auto l = qorv_core::LoggerManager().get_logger(CLIENT_MANAGER_LOGGER_NAME);
  return *l;
}

}  // namespace

qorv_core::Task<std::shared_ptr<ManagedClient>> ManagedClient::aenter(std::shared_ptr<ManagedClient> self) {
  co_return self;
}

qorv_core::Task<std::optional<bool>> ManagedClient::aexit(std::exception_ptr) {
  co_await close();
  co_return std::nullopt;
}

QORV_CORE_ERROR_INFO(ErrorGroup, ::qorv_core::BaseError, "ErrorGroup")

ErrorGroup::ErrorGroup(std::string message, std::vector<std::exception_ptr> errors)
    : BaseError(static_class_info(), std::move(message), {}), errors_(std::move(errors)) {}

// Returns the client and whether this manager tracks it. The factory runs with the mutex held, so
// a second thread asking for the same client waits and then finds the first one's entry.
std::pair<std::shared_ptr<ManagedClient>, bool> ClientManager::get_or_create(const schema::ClientConfig::Ptr& config,
                                                                             const Factory& factory,
                                                                             const utils::AnyMap& identity,
                                                                             std::string_view model_id_log,
                                                                             std::optional<std::string> provider) {
  std::lock_guard lock(_mutex);
  if (_closed || _closing) {
    logger().warning("ClientManager is closed or closing; falling back to unmanaged client for " +
                     std::string(model_id_log) +
                     ". This client will not be tracked; call release_resources() on its invoker directly.");
    return {factory(), false};
  }
  // Without a given provider, the text before the first slash is used, or before the first colon
  // if there is no slash: "abc/m:1" and "abc:m" both give "abc", while "m" gives no provider.
  if (!provider) {
    if (const auto slash = model_id_log.find(kProviderSeparator); slash != std::string_view::npos) {
      provider = std::string(model_id_log.substr(0, slash));
    } else if (const auto colon = model_id_log.find(':'); colon != std::string_view::npos) {
      provider = std::string(model_id_log.substr(0, colon));
    }
  }
  // Buckets are found by the address of the config object, not by its contents, so two equal but
  // separate configs do not share a client.
  const auto key = reinterpret_cast<std::uintptr_t>(config.get());
  auto it = std::find_if(_tracked.begin(), _tracked.end(), [&](const auto& e) { return e.first == key; });
  if (it == _tracked.end()) it = _tracked.insert(_tracked.end(), {key, Bucket{}});
  Bucket& bucket = it->second;
  for (auto entry = bucket.begin(); entry != bucket.end(); ++entry) {
    // An address can be used again once its config is gone. The weak reference tells the two
    // apart: an entry of a dead config locks to null and is passed over.
    if (entry->config_ref.lock().get() != config.get()) continue;
    if (entry->provider != provider) continue;
    // Checked before the closed state, so a different identity is refused even when the old client
    // is already closed.
    if (!(entry->identity == identity))
      throw exceptions::ZavodizodValueError(
          "ClientConfig reused across invokers with different connection identity. Build one ClientConfig per "
          "distinct api_key/base_url and retry.");
    if (!entry->client->is_closed()) return {entry->client, true};
    // Erasing invalidates the iterator, hence the break right after it; the new client is added
    // below.
    bucket.erase(entry);
    logger().debug("Rebuilding closed manager-tracked client for " + std::string(model_id_log) + ".");
    break;
  }
  auto client = factory();
  if (!client)
    throw utils::ValidationError("_TrackedClient", {{"client", "Input should be a ManagedClient (close, is_closed)"}});
  bucket.push_back(TrackedClient{client, identity, config, std::move(provider)});
  return {std::move(client), true};
}

qorv_core::Task<std::pair<ClientManager::Bucket, std::vector<std::exception_ptr>>> ClientManager::_close_bucket(
    const Bucket& bucket) {
  Bucket remaining;
  std::vector<std::exception_ptr> errors;
  for (const auto& entry : bucket) {
    std::exception_ptr error;
    try {
      co_await entry.client->close();
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) continue;
    // Cancellation stops the closing at once instead of being collected. The caller's table is
    // still untouched then, so a later release goes over all its clients again.
    if (qorv_core::is_cancellation(error)) std::rethrow_exception(error);
    logger().warning("Failed to close a client tracked by ClientManager (" + qorv_core::describe_exception(error) +
                     ").");
    remaining.push_back(entry);
    errors.push_back(error);
  }
  co_return std::pair{std::move(remaining), std::move(errors)};
}

qorv_core::Task<void> ClientManager::release_resources() {
  // Releases run one at a time; one that waited here returns at once if the earlier one succeeded.
  auto guard = co_await _release_lock.scoped_lock();
  if (_closed) co_return;
  {
    std::lock_guard lock(_mutex);
    _closing = true;
  }
  // Clears the flag on every way out, cancellation included. On success _closed is set before this
  // destructor runs, so there is no moment at which both flags are false.
  struct ResetClosing {
    std::atomic<bool>& flag;
    ~ResetClosing() { flag = false; }
  } reset{_closing};
  std::vector<std::exception_ptr> errors;
  std::vector<std::pair<std::uintptr_t, Bucket>> kept;
  // Walk a copy: the table itself stays as it was should a close be interrupted.
  const auto table = [&] {
    std::lock_guard lock(_mutex);
    return _tracked;
  }();
  for (const auto& [key, bucket] : table) {
    auto [remaining, bucket_errors] = co_await _close_bucket(bucket);
    errors.insert(errors.end(), bucket_errors.begin(), bucket_errors.end());
    if (!remaining.empty()) kept.emplace_back(key, std::move(remaining));
  }
  {
    std::lock_guard lock(_mutex);
    // Replacing the whole table loses no client, since get_or_create adds none while _closing is
    // set.
    _tracked = std::move(kept);
  }
  if (errors.size() == 1) std::rethrow_exception(errors.front());
  if (errors.size() > 1)
    throw ErrorGroup("Failed to close one or more managed clients. Retry closing the clients.", std::move(errors));
  _closed = true;
}

qorv_core::Task<void> ClientManager::scope(std::function<qorv_core::Task<void>(ClientManager&)> body) {
  ClientManager* self = co_await aenter();
  std::exception_ptr error;
  try {
    co_await body(*self);
  } catch (...) {
    error = std::current_exception();
  }
  // The release runs whether or not the body failed. If it throws, its error replaces the body's.
  co_await aexit(error);
  if (error) std::rethrow_exception(error);
}

// Counts closed clients too, until they are replaced or released.
std::size_t ClientManager::tracked_count() const noexcept {
  std::lock_guard lock(_mutex);
  std::size_t n = 0;
  for (const auto& [key, bucket] : _tracked) n += bucket.size();
  return n;
}

}  // namespace qorv_zavodizod::client_management
