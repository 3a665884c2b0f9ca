// Errors of the Google Gen AI client layer: the shared provider errors under the
// "google.genai.errors." kind names that the Google extraction tables match on.
#pragma once

#include <string>
#include <string_view>

#include "../api_errors.hpp"

namespace qorv_zavodizod::provider_clients::google {

// Every failure the Gen AI client raises on behalf of the provider or the connection to it.
class GoogleError : public ProviderError {
 public:
  GoogleError(std::string kind, const std::string& message) : ProviderError(std::move(kind), message) {}
  explicit GoogleError(ProviderError&& error) : ProviderError(std::move(error)) {}
};

// Kind of an error status: 400 InvalidArgument, 401 Unauthenticated, 403 PermissionDenied,
// 404 NotFound, 409 Aborted, 412 FailedPrecondition, 429 ResourceExhausted,
// 500 InternalServerError, 502 BadGateway, 503 ServiceUnavailable, 504 DeadlineExceeded,
// other 4xx ClientError, other 5xx ServerError.
std::string_view status_error_kind(int status) noexcept;

// Kind prefix "google.genai.errors.", the table above, the body's "error" member, raised as
// GoogleError.
const ErrorPolicy& error_policy();

// For an error that came without an HTTP error status (inside a 200 reply, a stream frame, a Live
// message): its code is the body's "code", not the status it was classified under.
void use_body_code(ProviderError& raised);

// A request refused by the client before anything is sent (an invalid resource name, a missing
// key, an upload URL on another origin): kind "google.genai.errors.ClientError".
[[noreturn]] void throw_client_error(const std::string& message);

}  // namespace qorv_zavodizod::provider_clients::google
