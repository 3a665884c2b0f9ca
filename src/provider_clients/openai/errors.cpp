/*
 * Binds the shared provider error builders to the OpenAI policy. Most functions here pass
 * error_policy() to the builder of the same name and move its result into an OpenAIError, so
 * callers can catch that one type.
 */
#include "provider_clients/openai/errors.hpp"

namespace qorv_zavodizod::provider_clients::openai {

// Built on the first call and shared from then on, so the returned reference stays valid for later
// callers.
const ErrorPolicy& error_policy() {
  static const ErrorPolicy policy{.prefix = "openai.", .raise = &raise_as<OpenAIError>};
  return policy;
}

OpenAIError make_status_error(int status, const qorv_core::net::Headers& headers, std::string_view body,
                              std::span<const std::string> credentials) {
  return OpenAIError(provider_clients::make_status_error(error_policy(), status, headers, body, credentials));
}

OpenAIError make_response_validation_error(int status, const qorv_core::net::Headers& headers,
                                           std::string_view detail) {
  return OpenAIError(provider_clients::make_response_validation_error(error_policy(), status, headers, detail));
}

OpenAIError make_timeout_error() { return OpenAIError(provider_clients::make_timeout_error(error_policy())); }

OpenAIError make_connection_error() { return OpenAIError(provider_clients::make_connection_error(error_policy())); }

// Spells out its full kind name because it does not go through the policy and its prefix.
OpenAIError make_missing_key_error() {
  return OpenAIError("openai.OpenAIError",
                     "The api_key client option must be set either by passing api_key to the client or by "
                     "setting the OPENAI_API_KEY environment variable");
}

}  // namespace qorv_zavodizod::provider_clients::openai
