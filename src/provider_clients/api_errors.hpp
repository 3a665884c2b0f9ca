// Errors of the provider client layers, in the shape error classification reads: each carries the
// kind name ("openai.RateLimitError", "anthropic.NotFoundError", ...) that the provider's
// extraction tables match on. A provider describes its errors with one ErrorPolicy.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "qorv_core/net/headers.hpp"
#include "qorv_zavodizod/exceptions/raw_error.hpp"

namespace qorv_zavodizod::provider_clients {

// Every failure a provider client raises on behalf of the provider or the connection to it.
class ProviderError : public exceptions::RawProviderError {
 public:
  using exceptions::RawProviderError::RawProviderError;

  // The kind name without its provider prefix ("RateLimitError").
  std::string_view kind() const noexcept;
  // HTTP status of the response, when the failure has one.
  std::optional<int> http_status() const;
  // A response header, when the failure has a response.
  std::optional<std::string> header(std::string_view name) const;
};

// Throws `error` as E (a ProviderError constructible from one); with `nested` the exception being
// handled becomes its cause.
template <class E>
[[noreturn]] void raise_as(ProviderError&& error, bool nested) {
  if (nested) std::throw_with_nested(E(std::move(error)));
  throw E(std::move(error));
}

// Kind name for an error status: 400 BadRequestError, 401 AuthenticationError,
// 403 PermissionDeniedError, 404 NotFoundError, 409 ConflictError, 422 UnprocessableEntityError,
// 429 RateLimitError, >= 500 InternalServerError, any other APIStatusError.
std::string_view common_status_kind(int status) noexcept;

// The body's "error" member, or the whole body when it has none.
const boost::json::value& error_member_or_whole(const boost::json::value& body) noexcept;

// How a provider names and shapes its errors.
struct ErrorPolicy {
  // Starts every kind name ("openai.").
  std::string prefix;
  // Kind (after the prefix) of an error status.
  std::string_view (*status_kind)(int status) noexcept = &common_status_kind;
  // The part of a parsed error body that becomes the error's `body` (its "code" the error's code).
  const boost::json::value& (*error_body)(const boost::json::value& body) noexcept = &error_member_or_whole;
  // Kinds (after the prefix) of the failures that have no error status.
  std::string timeout_kind = "APITimeoutError";
  std::string connection_kind = "APIConnectionError";
  std::string validation_kind = "APIResponseValidationError";
  // True where the provider's SDK gives an error status's error the HTTP status as its code, the
  // body's "code" set aside (the body keeps it).
  bool code_is_status = false;
  // True where the provider's SDK lets transport failures pass as its HTTP library raised them:
  // they go on unchanged and the common strategy's table classifies them.
  bool transport_errors_pass = false;
  // Throws the error as the provider's class (raise_as<OpenAIError>).
  void (*raise)(ProviderError&& error, bool nested) = &raise_as<ProviderError>;

  // Throws `error` through `raise`.
  [[noreturn]] void throw_error(ProviderError&& error, bool nested = false) const;
};

// The policy of clients built on a plain HTTP library rather than a provider SDK: every error
// status is "httpx.HTTPStatusError", and transport failures are "httpx.ReadTimeout",
// "httpx.ConnectError" and "httpx.DecodingError", the kinds the common error tables map.
ErrorPolicy http_library_error_policy();

// Longest message taken from a response body, in bytes; a longer one is cut and marked.
inline constexpr std::size_t MAX_ERROR_MESSAGE_BYTES = 4096;
// The largest document an error body is read as (counted as qorv_core::parse_json_within counts);
// a larger body is read as text, and the error keeps its status.
inline constexpr std::size_t MAX_ERROR_DOCUMENT_BYTES = std::size_t{1} << 20;

// Headers that carry credentials, in any letter case: Authorization, Proxy-Authorization, api-key,
// x-api-key, x-goog-api-key, X-Amz-Security-Token.
bool is_credential_header(std::string_view name) noexcept;

// The credentials a request carries: the given secrets and the values of the credential headers
// (with and without their scheme, "Bearer <token>"; the "Signature=" value of a signed
// Authorization alone too) of both header lists. Error texts never show them.
std::vector<std::string> request_credentials(std::span<const std::string> secrets,
                                             const qorv_core::net::Headers& headers,
                                             const qorv_core::net::Headers& more = {});

// Replaces every occurrence of a `credentials` entry (of four bytes or more), as given or in a form
// an echo gives it (percent-encoded, JSON-escaped: qorv_core::net::secret_forms), with "***", in a
// text or in every text of a JSON value (object keys too).
void mask_credentials(std::string& text, std::span<const std::string> credentials);
void mask_credentials(boost::json::value& value, std::span<const std::string> credentials);

// The start of `text` with every credential masked, as far as cutting it to `bound` bytes needs
// (qorv_core::net::masked_head): a credential across the bound, or one that earlier masks pull
// inside it, is hidden whole before the cut.
std::string masked_within(std::string_view text, std::span<const std::string> credentials,
                          std::size_t bound = MAX_ERROR_MESSAGE_BYTES);

// The error for a response with status >= 400. The policy's part of the parsed body (or the
// whole body when it is not JSON) becomes `body`, its "code" becomes `code` (the status does under
// ErrorPolicy::code_is_status); the message is
// "Error code: <status> - <body as printed by the language>", cut to MAX_ERROR_MESSAGE_BYTES.
// Every occurrence of a `credentials` entry in the body is masked, in the message and in `body`
// alike, and body texts are cut as the message is. Of the response headers only those error
// classification reads are kept (retry-after, retry-after-ms).
ProviderError make_status_error(const ErrorPolicy& policy, int status, const qorv_core::net::Headers& headers,
                                std::string_view body, std::span<const std::string> credentials = {});

// A 2xx response whose body is not what the operation returns.
ProviderError make_response_validation_error(const ErrorPolicy& policy, int status,
                                             const qorv_core::net::Headers& headers, std::string_view detail);

// "Request timed out." / "Connection error.".
ProviderError make_timeout_error(const ErrorPolicy& policy);
ProviderError make_connection_error(const ErrorPolicy& policy);

}  // namespace qorv_zavodizod::provider_clients
