// Errors of the OpenAI client layer, in the shape error classification reads: each carries the
// kind name ("openai.RateLimitError", ...) that the OpenAI extraction tables match on.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/net/headers.hpp"
#include "qorv_zavodizod/exceptions/raw_error.hpp"

namespace qorv_zavodizod::provider_clients::openai {

// Every failure this client raises on behalf of the provider or the connection to it.
class OpenAIError : public exceptions::RawProviderError {
 public:
  OpenAIError(std::string kind, const std::string& message)
      : exceptions::RawProviderError(std::move(kind), message) {}

  // The kind name without its "openai." prefix ("RateLimitError").
  std::string_view kind() const noexcept;
  // HTTP status of the response, when the failure has one.
  std::optional<int> http_status() const;
  // A response header, when the failure has a response.
  std::optional<std::string> header(std::string_view name) const;
};

// Kind name for an error status: 400 BadRequestError, 401 AuthenticationError,
// 403 PermissionDeniedError, 404 NotFoundError, 409 ConflictError, 422 UnprocessableEntityError,
// 429 RateLimitError, >= 500 InternalServerError, any other APIStatusError.
std::string_view status_error_kind(int status) noexcept;

// Longest message taken from a response body, in bytes; a longer one is cut and marked.
inline constexpr std::size_t MAX_ERROR_MESSAGE_BYTES = 4096;

// Authorization, api-key and x-api-key, in any letter case.
bool is_credential_header(std::string_view name) noexcept;

// The credentials a request carries: the API key and the values of the credential headers (with
// and without their scheme, "Bearer <token>") of both header lists. Error texts never show them.
std::vector<std::string> request_credentials(std::string_view api_key, const qorv_core::net::Headers& headers,
                                             const qorv_core::net::Headers& more = {});

// The error for a response with status >= 400. The parsed body's "error" member (or the whole
// body when it has none) becomes `body`, its "code" becomes `code`; the message is
// "Error code: <status> - <body as printed by the language>", cut to MAX_ERROR_MESSAGE_BYTES.
// Every occurrence of a `credentials` entry in the body is masked, in the message and in `body`
// alike, and body texts are cut as the message is. Of the response headers only those error
// classification reads are kept (retry-after, retry-after-ms).
OpenAIError make_status_error(int status, const qorv_core::net::Headers& headers, std::string_view body,
                              std::span<const std::string> credentials = {});

// A 2xx response whose body is not the JSON the operation returns.
OpenAIError make_response_validation_error(int status, const qorv_core::net::Headers& headers,
                                           std::string_view detail);

// "Request timed out." / "Connection error.", with the transport failure as the detail.
OpenAIError make_timeout_error();
OpenAIError make_connection_error();

// No API key given and OPENAI_API_KEY unset.
OpenAIError make_missing_key_error();

}  // namespace qorv_zavodizod::provider_clients::openai
