#include "provider_clients/api_key.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::provider_clients {

std::optional<std::string> find_api_key(const std::optional<std::string>& explicit_key, std::string_view env_var) {
  if (explicit_key && !explicit_key->empty()) return explicit_key;
  if (env_var.empty()) return std::nullopt;
  const char* value = std::getenv(std::string(env_var).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string require_api_key(const std::optional<std::string>& explicit_key, std::string_view env_var) {
  if (auto key = find_api_key(explicit_key, env_var)) return std::move(*key);
  throw exceptions::ZavodizodValueError(
      fmt::format("The API key is missing. Provide `api_key` or set the {} environment variable and retry.",
                  qorv_core::pyrepr::quote(env_var)));
}

}  // namespace qorv_zavodizod::provider_clients
