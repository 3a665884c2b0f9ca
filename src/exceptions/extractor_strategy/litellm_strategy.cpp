/*
 * Classifies LiteLLM errors purely by exception type name, through one table that the strategy
 * hands out. The names are plain strings, so nothing here depends on the library itself.
 */
#include "qorv_zavodizod/exceptions/extractor_strategy/litellm_strategy.hpp"

#include "exceptions/extractor_strategy/factories.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

using namespace factories;

// Several types can share a factory: an unknown provider is treated like a missing model.
// ServiceUnavailableError is kept apart from InternalServerError, as Overloaded rather than
// Internal.
const ErrorMapping& LITELLM_EXCEPTION_MAPPING() {
  static const ErrorMapping m{
      {"litellm.AuthenticationError", Auth},
      {"litellm.BadRequestError", InvalidArgs},
      {"litellm.BudgetExceededError", RateLimit},
      {"litellm.ContentPolicyViolationError", InvalidArgs},
      {"litellm.ContextWindowExceededError", InvalidArgs},
      {"litellm.InternalServerError", Internal},
      {"litellm.InvalidRequestError", InvalidArgs},
      {"litellm.JSONSchemaValidationError", InvalidArgs},
      {"litellm.LiteLLMUnknownProvider", ModelNotFound},
      {"litellm.NotFoundError", ModelNotFound},
      {"litellm.RateLimitError", RateLimit},
      {"litellm.ServiceUnavailableError", Overloaded},
      {"litellm.UnprocessableEntityError", InvalidArgs},
      {"litellm.UnsupportedParamsError", InvalidArgs},
  };
  return m;
}

// The table is copied on the first call and shared by all instances afterwards.
const ErrorMapping& LiteLLMExtractionStrategy::exception_mapping() const {
  static const ErrorMapping m = LITELLM_EXCEPTION_MAPPING();
  return m;
}

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
