// Caller-owned tracker of provider clients: clients are kept per client configuration (by object
// identity), provider and connection identity, and all of them are closed by one release.
//
// Safe to share between calls on different threads: the table is guarded by a mutex, never held
// across a suspension (get_or_create has no suspension point).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_core/concurrency.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/schema/config.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::client_management {

inline constexpr std::string_view CLIENT_MANAGER_LOGGER_NAME = "qorv_zavodizod.client_management.client_manager";

// Structural shape a client tracker needs: something it can close and check.
class ManagedClient {
 public:
  virtual ~ManagedClient() = default;
  // Closes the client and releases its connections.
  virtual qorv_core::Task<void> close() = 0;
  // Returns whether the client is closed.
  virtual bool is_closed() const = 0;

  // Asynchronous scope of one provider call: entering yields the object the call uses (by default
  // the client itself); leaving closes it. A true result of aexit asks to suppress the block's error.
  virtual qorv_core::Task<std::shared_ptr<ManagedClient>> aenter(std::shared_ptr<ManagedClient> self);
  virtual qorv_core::Task<std::optional<bool>> aexit(std::exception_ptr error);
};

// One error carrying several others, in order.
class ErrorGroup : public qorv_core::BaseError {
 public:
  static const qorv_core::ErrorClassInfo& static_class_info();
  ErrorGroup(std::string message, std::vector<std::exception_ptr> errors);
  const std::vector<std::exception_ptr>& exceptions() const noexcept { return errors_; }

 private:
  std::vector<std::exception_ptr> errors_;
};

class ClientManager {
 public:
  using Factory = std::function<std::shared_ptr<ManagedClient>()>;

  struct TrackedClient {
    std::shared_ptr<ManagedClient> client;
    utils::AnyMap identity;
    std::weak_ptr<const schema::ClientConfig> config_ref;
    std::optional<std::string> provider;
  };
  using Bucket = std::vector<TrackedClient>;

  // Initializes a new, empty ClientManager.
  ClientManager() = default;
  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;

  // True if the manager is currently closing tracked clients.
  bool is_closing() const noexcept { return _closing.load(std::memory_order_acquire); }
  // True if the manager has completed closing tracked clients.
  bool is_closed() const noexcept { return _closed.load(std::memory_order_acquire); }

  // The tracked client for this config, provider and identity, built by `factory` on a miss; the
  // flag is false only for the untracked fallback of a closing or closed manager. Throws
  // ZavodizodValueError when the config is already in use for the provider with another identity.
  std::pair<std::shared_ptr<ManagedClient>, bool> get_or_create(const schema::ClientConfig::Ptr& config,
                                                                const Factory& factory, const utils::AnyMap& identity,
                                                                std::string_view model_id_log,
                                                                std::optional<std::string> provider = std::nullopt);

  // Closes every tracked client and marks this manager closed. A failed close keeps its entry for a
  // retry and is raised (several as an ErrorGroup).
  qorv_core::Task<void> release_resources();

  // Asynchronous scope: entering yields the manager, leaving releases every tracked client.
  qorv_core::Task<ClientManager*> aenter() { co_return this; }
  qorv_core::Task<void> aexit(std::exception_ptr /*error*/) { co_await release_resources(); }
  // Runs `body` inside the scope; its error passes through after the release.
  qorv_core::Task<void> scope(std::function<qorv_core::Task<void>(ClientManager&)> body);

  qorv_core::Task<std::pair<Bucket, std::vector<std::exception_ptr>>> _close_bucket(const Bucket& bucket);

  // Number of tracked entries (all buckets).
  std::size_t tracked_count() const noexcept;

 private:
  // Keyed by the config's address while it lives, in order of first use.
  std::vector<std::pair<std::uintptr_t, Bucket>> _tracked;  // guarded by _mutex
  mutable std::mutex _mutex;
  std::atomic<bool> _closed{false};
  std::atomic<bool> _closing{false};
  qorv_core::AsyncMutex _release_lock;
};

}  // namespace qorv_zavodizod::client_management
