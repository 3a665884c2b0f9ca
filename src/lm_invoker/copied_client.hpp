// Client creation of an invoker copy, which shares its source's provider client.
#pragma once

#include <memory>
#include <utility>

#include "qorv_zavodizod/client_management/persistent_client_mixin.hpp"

namespace qorv_zavodizod::lm_invoker::detail {

// A client factory whose first call hands out the client `source` retains (while it is alive and
// open), so a copy registered with it sends through its source's connections; any later call, as
// after that client was closed, builds one with `own`. Releasing either invoker closes a shared
// client unless a ClientManager tracks it; the other then builds a fresh one on its next call.
inline client_management::PersistentClientMixin::CreateClient share_first_client(
    const client_management::PersistentClientMixin& source,
    client_management::PersistentClientMixin::CreateClient own) {
  std::weak_ptr<client_management::ManagedClient> shared = source._client_handle();
  return [shared = std::move(shared), own = std::move(own)]() mutable {
    std::shared_ptr<client_management::ManagedClient> client = shared.lock();
    shared.reset();
    if (client && !client->is_closed()) return client;
    return own();
  };
}

// Registers a copy's client state: its source's client arguments with the copy's client
// configuration and model.
inline void register_copied_client(client_management::PersistentClientMixin& client,
                                   const client_management::PersistentClientMixin& source,
                                   qorv_zavodizod::schema::ClientConfig::Ptr config, const qorv_zavodizod::schema::ModelId& model_id) {
  client.client_kwargs = source.client_kwargs;
  client.client_config = std::move(config);
  client._model_id = model_id;
  client._register_client();
}

}  // namespace qorv_zavodizod::lm_invoker::detail
