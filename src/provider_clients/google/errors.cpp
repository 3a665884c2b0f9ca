/*
 * Turns Google's error replies into the kind names the rest of the client matches on, and digs the
 * machine-readable reason out of an error body. The shared policy classifies by HTTP status, while
 * refuses_credentials looks at the body instead, because a status such as 400 can also stand for a
 * bad key.
 */
#include "provider_clients/google/errors.hpp"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qorv_zavodizod::provider_clients::google {

// Unlisted statuses fall into two groups split at 500: 505 gives "ServerError", 418 gives
// "ClientError", and so does anything lower.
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

// Leaves one of three states: the body's own code, a JSON null when the body is an object without
// one, or no code at all when there is no object body.
void use_body_code(ProviderError& raised) {
  if (raised.body && raised.body->is_object()) {
    const boost::json::value* code = raised.body->get_object().if_contains("code");
    raised.code = code != nullptr ? *code : boost::json::value(nullptr);
  } else {
    raised.code.reset();
  }
}

const ErrorPolicy& error_policy() {
  // Built once on first use and kept for the life of the program, so callers may hold the
  // reference.
  static const ErrorPolicy policy{.prefix = "google.genai.errors.",
                                  .status_kind = &status_error_kind,
                                  .timeout_kind = "DeadlineExceeded",
                                  .code_is_status = true,
                                  .raise = &raise_as<GoogleError>};
  return policy;
}

const std::vector<std::string>& credential_error_reasons() {
  static const std::vector<std::string> reasons{
      "API_KEY_INVALID",
      "API_KEY_SERVICE_BLOCKED",
      "API_KEY_HTTP_REFERRER_BLOCKED",
      "API_KEY_IP_ADDRESS_BLOCKED",
      "API_KEY_ANDROID_APP_BLOCKED",
      "API_KEY_IOS_APP_BLOCKED",
      "ACCESS_TOKEN_EXPIRED",
      "ACCESS_TOKEN_SCOPE_INSUFFICIENT",
      "ACCESS_TOKEN_TYPE_UNSUPPORTED",
      "ACCOUNT_STATE_INVALID",
      "CREDENTIALS_MISSING",
      "SESSION_COOKIE_INVALID",
  };
  return reasons;
}

std::optional<std::string> error_info_reason(const boost::json::value& body,
                                             const std::function<bool(std::string_view)>& wanted) {
  auto member = [](const boost::json::value* v, std::string_view key) -> const boost::json::value* {
    const boost::json::object* o = v != nullptr ? v->if_object() : nullptr;
    return o != nullptr ? o->if_contains(key) : nullptr;
  };
  const boost::json::value* payload = &body;
  // Each wrapper is optional and is peeled in this order. For [{"error": {"details": [...]}}] the
  // payload moves to the first entry, then to its "error" object. An empty list stays as it is,
  // has no members and ends in nullopt.
  if (const boost::json::array* list = payload->if_array(); list != nullptr && !list->empty()) payload = &list->front();
  if (const boost::json::value* inner = member(payload, "error")) payload = inner;
  const boost::json::value* details = member(payload, "details");
  if (details == nullptr || !details->is_array()) return std::nullopt;
  // Other details, and reasons `wanted` refuses, are passed over.
  for (const boost::json::value& entry : details->get_array()) {
    const boost::json::value* type = member(&entry, "@type");
    // Only the end of the type URL is compared, so "type.googleapis.com/google.rpc.ErrorInfo"
    // matches whatever its prefix.
    if (type == nullptr || !type->is_string() || !type->get_string().ends_with("/google.rpc.ErrorInfo")) continue;
    const boost::json::value* reason = member(&entry, "reason");
    if (reason != nullptr && reason->is_string() && wanted(reason->get_string()))
      return std::string(reason->get_string());
  }
  return std::nullopt;
}

bool refuses_credentials(const boost::json::value& body) {
  const auto& reasons = credential_error_reasons();
  // The filter runs inside the search, so an unrelated reason does not hide a later one: with
  // "RATE_LIMIT_EXCEEDED" followed by "API_KEY_INVALID", the first is passed over and the result
  // is true. The comparison is exact and case-sensitive.
  return error_info_reason(body, [&](std::string_view reason) {
           return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
         }).has_value();
}

void throw_client_error(const std::string& message) {
  throw GoogleError("google.genai.errors.ClientError", message);
}

}  // namespace qorv_zavodizod::provider_clients::google
