/*
 * Supplies the lookup tables and raw-error readers that turn Anthropic SDK failures into the
 * program's coded errors. The base class's resolution stages use them in turn: the error type in
 * the response body, then a message pattern, the status code, and last the exception's qualified
 * name. The first stage whose value is found in its table decides the result.
 */
#include "qorv_zavodizod/exceptions/extractor_strategy/anthropic_strategy.hpp"

#include "exceptions/extractor_strategy/factories.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

using namespace factories;
namespace json = boost::json;

const ErrorMapping& ANTHROPIC_RESPONSE_DETAIL_MAPPING() {
  static const ErrorMapping m{{"overloaded_error", Overloaded}, {"api_error", Internal}};
  return m;
}

// Patterns match from the start of the message and ignore case, so the leading .* lets the phrase
// come later. "prompt is too long: 210000 tokens > 200000 maximum" becomes ContextOverflow before
// its status code is looked at.
const ErrorMapping& ANTHROPIC_MESSAGE_PATTERN_MAPPING() {
  static const ErrorMapping m{
      {R"re(.*prompt\s+is\s+too\s+long.*\d+\s+tokens\s*>\s*\d+\s+maximum.*)re", ContextOverflow},
      {R"re(.*credit balance is too low.*)re", Billing},
  };
  return m;
}

// Keys are compared for exact equality with the qualified type name, so a subclass gets no hit
// through its parent's entry.
const ErrorMapping& ANTHROPIC_EXCEPTION_MAPPING() {
  static const ErrorMapping m{
      {"anthropic.AnthropicError", ModelNotFound},
      {"anthropic.APIConnectionError", Connection},
      {"anthropic.APITimeoutError", Timeout},
      {"anthropic.AuthenticationError", Auth},
      {"anthropic.BadRequestError", InvalidArgs},
      {"anthropic.InternalServerError", Internal},
      {"anthropic.NotFoundError", ModelNotFound},
      {"anthropic.OverloadedError", Overloaded},
      {"anthropic.PermissionDeniedError", Auth},
      {"anthropic.RateLimitError", RateLimit},
      {"anthropic.ServiceUnavailableError", Overloaded},
      {"anthropic.UnprocessableEntityError", InvalidArgs},
  };
  return m;
}

const ErrorMapping& AnthropicExtractionStrategy::response_detail_mapping() const {
  static const ErrorMapping m = ANTHROPIC_RESPONSE_DETAIL_MAPPING();
  return m;
}
const ErrorMapping& AnthropicExtractionStrategy::message_pattern_mapping() const {
  static const ErrorMapping m = ANTHROPIC_MESSAGE_PATTERN_MAPPING();
  return m;
}
const ErrorMapping& AnthropicExtractionStrategy::exception_mapping() const {
  static const ErrorMapping m = ANTHROPIC_EXCEPTION_MAPPING();
  return m;
}

// A body of {"error": {"type": "overloaded_error"}} yields "overloaded_error". The inner lookup
// may return null, which the outer one accepts, so a missing "error" object ends in nullopt and
// the next stage runs.
std::optional<std::string> AnthropicExtractionStrategy::_extract_response_detail(const RawError& error) const {
  if (!error.view.body) return std::nullopt;
  const json::value* type = detail::member(detail::member(&*error.view.body, "error"), "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  return std::string(type->get_string());
}

utils::HeaderList AnthropicExtractionStrategy::_extract_headers(const RawError& error) const {
  if (!error.view.response) return {};
  return error.view.response->headers;
}

std::optional<json::value> AnthropicExtractionStrategy::_extract_status_code(const RawError& error) const {
  return error.view.status_code;
}

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
