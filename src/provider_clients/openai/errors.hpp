// Errors of the OpenAI client layer: the shared provider errors under the "openai." kind names
// that the OpenAI extraction tables match on.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../api_errors.hpp"
#include "qorv_core/net/headers.hpp"

namespace qorv_zavodizod::provider_clients::openai {

// Every failure this client raises on behalf of the provider or the connection to it.
class OpenAIError : public ProviderError {
 public:
  OpenAIError(std::string kind, const std::string& message) : ProviderError(std::move(kind), message) {}
  explicit OpenAIError(ProviderError&& error) : ProviderError(std::move(error)) {}
};

// Kind prefix "openai.", the common status table, the body's "error" member, raised as OpenAIError.
const ErrorPolicy& error_policy();

// Kind name for an error status (the common table of provider_clients).
inline std::string_view status_error_kind(int status) noexcept { return common_status_kind(status); }

// provider_clients::make_status_error and the others under the OpenAI policy.
OpenAIError make_status_error(int status, const qorv_core::net::Headers& headers, std::string_view body,
                              std::span<const std::string> credentials = {});
OpenAIError make_response_validation_error(int status, const qorv_core::net::Headers& headers,
                                           std::string_view detail);
OpenAIError make_timeout_error();
OpenAIError make_connection_error();

// No API key given and OPENAI_API_KEY unset.
OpenAIError make_missing_key_error();

}  // namespace qorv_zavodizod::provider_clients::openai
