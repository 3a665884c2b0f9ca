// Errors of the LiteLLM router, by their kind name.
#pragma once

#include "qorv_zavodizod/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

const ErrorMapping& LITELLM_EXCEPTION_MAPPING();

class LiteLLMExtractionStrategy : public BaseExtractionStrategy {
  QORV_EXTRACTION_STRATEGY(LiteLLMExtractionStrategy)
 public:
  const ErrorMapping& exception_mapping() const override;
};

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
