// Errors of the Google Gen AI client layer: the shared provider errors under the
// "google.genai.errors." kind names that the Google extraction tables match on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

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

// The ErrorInfo reasons of the googleapis.com domain that name missing, invalid, expired or
// restricted credentials. The service sends some of them with status 400 (an invalid or expired API
// key is INVALID_ARGUMENT), which a status table would read as a parameter error.
const std::vector<std::string>& credential_error_reasons();

// The first ErrorInfo reason among the "details" of an error body (the reply's "error" object, the
// whole reply, or a list whose first entry is the reply) that `wanted` accepts.
std::optional<std::string> error_info_reason(const boost::json::value& body,
                                             const std::function<bool(std::string_view)>& wanted);

// True when the error body names refused credentials (one of credential_error_reasons()).
bool refuses_credentials(const boost::json::value& body);

// A request refused by the client before anything is sent (an invalid resource name, a missing
// key, an upload URL on another origin): kind "google.genai.errors.ClientError".
[[noreturn]] void throw_client_error(const std::string& message);

}  // namespace qorv_zavodizod::provider_clients::google
