#include "provider_clients/google/errors.hpp"

namespace qorv_zavodizod::provider_clients::google {

std::string_view status_error_kind(int status) noexcept {
  switch (status) {
    case 400: return "InvalidArgument";
    case 401: return "Unauthenticated";
    case 403: return "PermissionDenied";
    case 404: return "NotFound";
    case 409: return "Aborted";
    case 412: return "FailedPrecondition";
    case 429: return "ResourceExhausted";
    case 500: return "InternalServerError";
    case 502: return "BadGateway";
    case 503: return "ServiceUnavailable";
    case 504: return "DeadlineExceeded";
    default: return status >= 500 ? "ServerError" : "ClientError";
  }
}

void use_body_code(ProviderError& raised) {
  if (raised.body && raised.body->is_object()) {
    const boost::json::value* code = raised.body->get_object().if_contains("code");
    raised.code = code != nullptr ? *code : boost::json::value(nullptr);
  } else {
    raised.code.reset();
  }
}

const ErrorPolicy& error_policy() {
  static const ErrorPolicy policy{.prefix = "google.genai.errors.",
                                  .status_kind = &status_error_kind,
                                  .timeout_kind = "DeadlineExceeded",
                                  .code_is_status = true,
                                  .raise = &raise_as<GoogleError>};
  return policy;
}

void throw_client_error(const std::string& message) {
  throw GoogleError("google.genai.errors.ClientError", message);
}

}  // namespace qorv_zavodizod::provider_clients::google
