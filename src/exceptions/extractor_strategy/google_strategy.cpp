/*
 * Turns errors from the Google client into lookup keys and supplies the tables that pair those
 * keys with error factories. The extractors read the error's view: its code, its response headers
 * and the reasons inside its body. The reason extractor depends on the detail table, since it
 * accepts only reasons found there. Tables are built on first use and stay unchanged for the rest
 * of the program.
 */
#include "qorv_zavodizod/exceptions/extractor_strategy/google_strategy.hpp"

#include "exceptions/extractor_strategy/factories.hpp"
#include "provider_clients/google/errors.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

using namespace factories;
namespace json = boost::json;

const ErrorMapping& GOOGLE_STATUS_CODE_MAPPING() {
  static const ErrorMapping m = HTTP_STATUS_TO_EXCEPTION_MAP().extended({{504, Timeout}});
  return m;
}

// The keys are regular expressions, and only the quota pattern carries the (?i) flag. For example,
// "input token count (1200000) exceeds the maximum number of tokens" fits the second pattern,
// because it needs a number in parentheses before "exceeds".
const ErrorMapping& GOOGLE_MESSAGE_PATTERN_MAPPING() {
  static const ErrorMapping m{
      {R"re(.*(payload size exceeds the limit|exceeds the limit:\s*\d+\s*bytes).*)re", ContextOverflow},
      {R"re(.*input\s+token\s.*\(\d+\).*exceeds.*maximum.*tokens.*)re", ContextOverflow},
      {R"re((?i).*exceeded your current quota.*plan and billing details.*)re", Billing},
  };
  return m;
}

const ErrorMapping& GOOGLE_RESPONSE_DETAIL_MAPPING() {
  // Refused credentials, also those the service sends with status 400.
  static const ErrorMapping m = [] {
    ErrorMapping mapping;
    // The reasons come from the client's own list, so a reason added there reaches this table
    // without an edit here.
    for (const std::string& reason : provider_clients::google::credential_error_reasons()) mapping.set(reason, Auth);
    return mapping;
  }();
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

// The local static copies the table once, on the first call, and later calls return the same
// object. References handed out therefore stay valid.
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
  // The first ErrorInfo reason that the table knows.
  return provider_clients::google::error_info_reason(*error.view.body, [this](std::string_view reason) {
    // The same table that is used for the mapping serves as the filter, so a reason without a
    // factory is not reported as a detail.
    return response_detail_mapping().find(json::value(reason)) != nullptr;
  });
}

// The code is passed on as it stands, with no conversion, and an empty one stays empty.
std::optional<json::value> GoogleExtractionStrategy::_extract_status_code(const RawError& error) const {
  return error.view.code;
}

utils::HeaderList GoogleExtractionStrategy::_extract_headers(const RawError& error) const {
  // An error raised before a response arrived has no headers, so the list is empty.
  if (!error.view.response) return {};
  return error.view.response->headers;
}

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
