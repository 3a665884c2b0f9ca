#include "qorv_zavodizod/exceptions/extractor_strategy/google_strategy.hpp"

#include "exceptions/extractor_strategy/factories.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

using namespace factories;
namespace json = boost::json;

const ErrorMapping& GOOGLE_STATUS_CODE_MAPPING() {
  static const ErrorMapping m = HTTP_STATUS_TO_EXCEPTION_MAP().extended({{504, Timeout}});
  return m;
}

const ErrorMapping& GOOGLE_MESSAGE_PATTERN_MAPPING() {
  static const ErrorMapping m{
      {R"re(.*(payload size exceeds the limit|exceeds the limit:\s*\d+\s*bytes).*)re", ContextOverflow},
      {R"re(.*input\s+token\s.*\(\d+\).*exceeds.*maximum.*tokens.*)re", ContextOverflow},
      {R"re((?i).*exceeded your current quota.*plan and billing details.*)re", Billing},
  };
  return m;
}

const ErrorMapping& GOOGLE_RESPONSE_DETAIL_MAPPING() {
  // The ErrorInfo reasons of the googleapis.com domain that name missing, invalid, expired or
  // restricted credentials. The service sends some of them with status 400 (an invalid or expired
  // API key is INVALID_ARGUMENT), which the status table would read as a parameter error.
  static const ErrorMapping m{
      {"API_KEY_INVALID", Auth},
      {"API_KEY_SERVICE_BLOCKED", Auth},
      {"API_KEY_HTTP_REFERRER_BLOCKED", Auth},
      {"API_KEY_IP_ADDRESS_BLOCKED", Auth},
      {"API_KEY_ANDROID_APP_BLOCKED", Auth},
      {"API_KEY_IOS_APP_BLOCKED", Auth},
      {"ACCESS_TOKEN_EXPIRED", Auth},
      {"ACCESS_TOKEN_SCOPE_INSUFFICIENT", Auth},
      {"ACCESS_TOKEN_TYPE_UNSUPPORTED", Auth},
      {"ACCOUNT_STATE_INVALID", Auth},
      {"CREDENTIALS_MISSING", Auth},
      {"SESSION_COOKIE_INVALID", Auth},
  };
  return m;
}

const ErrorMapping& GOOGLE_EXCEPTION_MAPPING() {
  static const ErrorMapping m{
      {"google.genai.errors.Aborted", InvalidArgs},
      {"google.genai.errors.AlreadyExists", InvalidArgs},
      {"google.genai.errors.BadGateway", Internal},
      {"google.genai.errors.DataLoss", Internal},
      {"google.genai.errors.DeadlineExceeded", Timeout},
      {"google.genai.errors.FailedPrecondition", InvalidArgs},
      {"google.genai.errors.Forbidden", Auth},
      {"google.genai.errors.GatewayTimeout", Timeout},
      {"google.genai.errors.InternalServerError", Internal},
      {"google.genai.errors.InvalidArgument", InvalidArgs},
      {"google.genai.errors.NotFound", ModelNotFound},
      {"google.genai.errors.OutOfRange", InvalidArgs},
      {"google.genai.errors.PermissionDenied", Auth},
      {"google.genai.errors.ResourceExhausted", RateLimit},
      {"google.genai.errors.TooManyRequests", RateLimit},
      {"google.genai.errors.Unauthenticated", Auth},
  };
  return m;
}

const ErrorMapping& GoogleExtractionStrategy::response_detail_mapping() const {
  static const ErrorMapping m = GOOGLE_RESPONSE_DETAIL_MAPPING();
  return m;
}
const ErrorMapping& GoogleExtractionStrategy::message_pattern_mapping() const {
  static const ErrorMapping m = GOOGLE_MESSAGE_PATTERN_MAPPING();
  return m;
}
const ErrorMapping& GoogleExtractionStrategy::status_code_mapping() const {
  static const ErrorMapping m = GOOGLE_STATUS_CODE_MAPPING();
  return m;
}
const ErrorMapping& GoogleExtractionStrategy::exception_mapping() const {
  static const ErrorMapping m = GOOGLE_EXCEPTION_MAPPING();
  return m;
}

std::optional<std::string> GoogleExtractionStrategy::_extract_response_detail(const RawError& error) const {
  if (!error.view.body) return std::nullopt;
  // The body is the reply's "error" object; a reply that was not unwrapped is read the same way.
  const json::value* payload = &*error.view.body;
  if (const json::array* list = payload->if_array(); list != nullptr && !list->empty()) payload = &list->front();
  if (const json::value* inner = detail::member(payload, "error")) payload = inner;
  const json::value* details = detail::member(payload, "details");
  if (details == nullptr || !details->is_array()) return std::nullopt;
  // The first ErrorInfo reason that the table knows; other details and reasons are passed over.
  for (const json::value& entry : details->get_array()) {
    const json::value* type = detail::member(&entry, "@type");
    if (type == nullptr || !type->is_string() || !type->get_string().ends_with("/google.rpc.ErrorInfo")) continue;
    const json::value* reason = detail::member(&entry, "reason");
    if (reason != nullptr && reason->is_string() && response_detail_mapping().find(*reason) != nullptr)
      return std::string(reason->get_string());
  }
  return std::nullopt;
}

std::optional<json::value> GoogleExtractionStrategy::_extract_status_code(const RawError& error) const {
  return error.view.code;
}

utils::HeaderList GoogleExtractionStrategy::_extract_headers(const RawError& error) const {
  if (!error.view.response) return {};
  return error.view.response->headers;
}

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
