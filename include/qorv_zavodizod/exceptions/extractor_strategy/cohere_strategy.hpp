// Failures of the Cohere client: kind names and over-long-input wording.
#pragma once

#include "qorv_zavodizod/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

const ErrorMapping& COHERE_EXCEPTION_MAPPING();
const ErrorMapping& COHERE_MESSAGE_PATTERN_MAPPING();

class CohereExtractionStrategy : public BaseExtractionStrategy {
  QORV_EXTRACTION_STRATEGY(CohereExtractionStrategy)
 public:
  const ErrorMapping& exception_mapping() const override;
  const ErrorMapping& message_pattern_mapping() const override;
};

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
