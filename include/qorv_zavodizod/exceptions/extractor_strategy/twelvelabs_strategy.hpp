// Failures of the TwelveLabs client: kind names and over-long-input wording.
#pragma once

#include "qorv_zavodizod/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

const ErrorMapping& TWELVELABS_EXCEPTION_MAPPING();
const ErrorMapping& TWELVELABS_MESSAGE_PATTERN_MAPPING();

class TwelveLabsExtractionStrategy : public BaseExtractionStrategy {
  QORV_EXTRACTION_STRATEGY(TwelveLabsExtractionStrategy)
 public:
  const ErrorMapping& exception_mapping() const override;
  const ErrorMapping& message_pattern_mapping() const override;
};

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
