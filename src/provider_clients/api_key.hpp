// The one rule for finding a provider's API key: an explicit key, else the provider's variable.
// Empty texts count as absent in both places.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorv_zavodizod::provider_clients {

// Who reads a provider's key variable when no key is given: the invoker (it refuses a missing key
// before any client exists) or the provider client (the invoker passes no key on).
enum class KeyReader { invoker, client };

// The explicit key when non-empty, else the value of `env_var` when set and non-empty, else none.
std::optional<std::string> find_api_key(const std::optional<std::string>& explicit_key, std::string_view env_var);

// As find_api_key; a missing key throws exceptions::ZavodizodValueError with the invoker's message
// ("The API key is missing. Provide `api_key` or set the '<VAR>' environment variable and retry.").
std::string require_api_key(const std::optional<std::string>& explicit_key, std::string_view env_var);

}  // namespace qorv_zavodizod::provider_clients
