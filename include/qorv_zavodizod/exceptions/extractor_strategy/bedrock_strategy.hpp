// Failures of the AWS SDK while calling Bedrock.
#pragma once

#include "qorv_zavodizod/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

const ErrorMapping& BEDROCK_MESSAGE_PATTERN_MAPPING();
const ErrorMapping& BEDROCK_EXCEPTION_MAPPING();

// Reads ResponseMetadata.HTTPStatusCode / HTTPHeaders of the AWS response data; has its own
// seven-entry status table in place of the default one.
class BedrockExtractionStrategy : public BaseExtractionStrategy {
  QORV_EXTRACTION_STRATEGY(BedrockExtractionStrategy)
 public:
  const ErrorMapping& message_pattern_mapping() const override;
  const ErrorMapping& status_code_mapping() const override;
  const ErrorMapping& exception_mapping() const override;
  std::optional<boost::json::value> _extract_status_code(const RawError& error) const override;
  utils::HeaderList _extract_headers(const RawError& error) const override;
};

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
