// Failures of the Voyage client: kind names and over-long-input wording.
#pragma once

#include "qorv_zavodizod/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

const ErrorMapping& VOYAGE_EXCEPTION_MAPPING();
const ErrorMapping& VOYAGE_MESSAGE_PATTERN_MAPPING();

class VoyageExtractionStrategy : public BaseExtractionStrategy {
  QORV_EXTRACTION_STRATEGY(VoyageExtractionStrategy)
 public:
  const ErrorMapping& exception_mapping() const override;
  const ErrorMapping& message_pattern_mapping() const override;
};

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
