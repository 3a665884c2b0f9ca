// Errors of the Anthropic client layer: the shared provider errors under the "anthropic." kind
// names that the Anthropic extraction tables match on.
#pragma once

#include <boost/json/value.hpp>
#include <span>
#include <string>
#include <string_view>

#include "../api_errors.hpp"

namespace qorv_zavodizod::provider_clients::anthropic {

// Every failure this client raises on behalf of the provider or the connection to it.
class AnthropicError : public ProviderError {
 public:
  AnthropicError(std::string kind, const std::string& message) : ProviderError(std::move(kind), message) {}
  explicit AnthropicError(ProviderError&& error) : ProviderError(std::move(error)) {}
};

// Kind name for an error status: 400 BadRequestError, 401 AuthenticationError,
// 403 PermissionDeniedError, 404 NotFoundError, 409 ConflictError, 413 RequestTooLargeError,
// 422 UnprocessableEntityError, 429 RateLimitError, 503 ServiceUnavailableError,
// 504 DeadlineExceededError, 529 OverloadedError, other >= 500 InternalServerError, any other
// APIStatusError.
std::string_view status_error_kind(int status) noexcept;

// Kind name for the "type" of an error object ({"type": "error", "error": {"type": ...}}):
// the kind of the status the provider sends with that type; APIStatusError for an unknown type.
std::string_view error_type_kind(std::string_view type) noexcept;

// Kind prefix "anthropic.", the status table above, the whole error body kept (the extraction
// table reads its "error"."type"), raised as AnthropicError.
const ErrorPolicy& error_policy();

// The error an error object reports inside a 200 reply or as a stream event. Its body is the
// object; every credential is masked in its message and body.
AnthropicError make_error_event(const boost::json::value& event, std::span<const std::string> credentials);

// No API key given and ANTHROPIC_API_KEY unset.
AnthropicError make_missing_key_error();

}  // namespace qorv_zavodizod::provider_clients::anthropic
