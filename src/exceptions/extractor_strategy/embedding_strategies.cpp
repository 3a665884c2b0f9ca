/*
 * Holds the exception and message tables for three embedding providers, Cohere, TwelveLabs and
 * Voyage, and generates the accessors that hand them to the base class. Message patterns are
 * consulted before exception names, so an overlong input reported as a bad request becomes
 * ContextOverflow instead of InvalidArgs.
 */
#include "exceptions/extractor_strategy/factories.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/cohere_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/twelvelabs_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/voyage_strategy.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

using namespace factories;

// Keys include the defining module, so they must equal the full qualified type name. A gateway
// timeout counts as Overloaded rather than Timeout, and not-found is InvalidArgs, unlike the
// TwelveLabs table below.
const ErrorMapping& COHERE_EXCEPTION_MAPPING() {
  static const ErrorMapping m{
      {"cohere.errors.bad_request_error.BadRequestError", InvalidArgs},
      {"cohere.errors.client_closed_request_error.ClientClosedRequestError", InvalidArgs},
      {"cohere.errors.forbidden_error.ForbiddenError", Auth},
      {"cohere.errors.gateway_timeout_error.GatewayTimeoutError", Overloaded},
      {"cohere.errors.internal_server_error.InternalServerError", Internal},
      {"cohere.errors.invalid_token_error.InvalidTokenError", Auth},
      {"cohere.errors.not_found_error.NotFoundError", InvalidArgs},
      {"cohere.errors.not_implemented_error.NotImplementedError", InvalidArgs},
      {"cohere.errors.service_unavailable_error.ServiceUnavailableError", Overloaded},
      {"cohere.errors.too_many_requests_error.TooManyRequestsError", RateLimit},
      {"cohere.errors.unauthorized_error.UnauthorizedError", Auth},
      {"cohere.errors.unprocessable_entity_error.UnprocessableEntityError", InvalidArgs},
  };
  return m;
}

// Matching ignores case and starts at the beginning of the message. "Text is too long" hits the
// first pattern and "token limit reached" the second; both lead to ContextOverflow.
const ErrorMapping& COHERE_MESSAGE_PATTERN_MAPPING() {
  static const ErrorMapping m{
      {R"re(.*(input.*too\s+long|text.*too\s+long).*)re", ContextOverflow},
      {R"re(.*(exceeds?\s+maximum|max\s+tokens?|token\s+limit).*)re", ContextOverflow},
  };
  return m;
}

// Not-found becomes ModelNotFound here, while a conflict is treated as a caller mistake. The
// general APIError entry applies to that exact type name and does not cover the other classes.
const ErrorMapping& TWELVELABS_EXCEPTION_MAPPING() {
  static const ErrorMapping m{
      {"twelvelabs.APIConnectionError", Connection},
      {"twelvelabs.APIError", Internal},
      {"twelvelabs.APITimeoutError", Timeout},
      {"twelvelabs.AuthenticationError", Auth},
      {"twelvelabs.BadRequestError", InvalidArgs},
      {"twelvelabs.ConflictError", InvalidArgs},
      {"twelvelabs.InternalServerError", Internal},
      {"twelvelabs.NotFoundError", ModelNotFound},
      {"twelvelabs.PermissionDeniedError", Auth},
      {"twelvelabs.RateLimitError", RateLimit},
      {"twelvelabs.UnprocessableEntityError", InvalidArgs},
  };
  return m;
}

// The second pattern catches wording that states the limit without saying it was exceeded, such as
// "input token length should be less than 77".
const ErrorMapping& TWELVELABS_MESSAGE_PATTERN_MAPPING() {
  static const ErrorMapping m{
      {R"re(.*(too\s+long|exceeds?\s+.*length|maximum.*tokens?).*)re", ContextOverflow},
      {R"re(.*(text|input).*(token\s+length).*(less\s+than).*)re", ContextOverflow},
  };
  return m;
}

// TryAgain shares the RateLimit kind, while ServiceUnavailableError is kept apart as Overloaded.
const ErrorMapping& VOYAGE_EXCEPTION_MAPPING() {
  static const ErrorMapping m{
      {"voyageai.error.APIConnectionError", Connection},
      {"voyageai.error.APIError", Internal},
      {"voyageai.error.AuthenticationError", Auth},
      {"voyageai.error.InvalidRequestError", InvalidArgs},
      {"voyageai.error.MalformedRequestError", InvalidArgs},
      {"voyageai.error.RateLimitError", RateLimit},
      {"voyageai.error.ServerError", Internal},
      {"voyageai.error.ServiceUnavailableError", Overloaded},
      {"voyageai.error.Timeout", Timeout},
      {"voyageai.error.TryAgain", RateLimit},
  };
  return m;
}

// "Request exceeds the 32000 token limit" matches through the second alternative, so an
// InvalidRequestError with that text is resolved before its name is looked up.
const ErrorMapping& VOYAGE_MESSAGE_PATTERN_MAPPING() {
  static const ErrorMapping m{{R"re(.*(too\s+long|exceeds?\s+.*token|maximum.*token).*)re", ContextOverflow}};
  return m;
}

// Defines both accessors for one strategy class. Prefix is pasted onto _EXCEPTION_MAPPING and
// _MESSAGE_PATTERN_MAPPING, so functions with both names must be declared before the macro is
// used. Each accessor returns a static copy because the stage list stores its address.
#define QORV_TABLE_ACCESSORS(Class, Prefix)                                 \
  const ErrorMapping& Class::exception_mapping() const {                   \
    static const ErrorMapping m = Prefix##_EXCEPTION_MAPPING();             \
    return m;                                                               \
  }                                                                         \
  const ErrorMapping& Class::message_pattern_mapping() const {             \
    static const ErrorMapping m = Prefix##_MESSAGE_PATTERN_MAPPING();       \
    return m;                                                               \
  }

QORV_TABLE_ACCESSORS(CohereExtractionStrategy, COHERE)
QORV_TABLE_ACCESSORS(TwelveLabsExtractionStrategy, TWELVELABS)
QORV_TABLE_ACCESSORS(VoyageExtractionStrategy, VOYAGE)

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
