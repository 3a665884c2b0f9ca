// Failures of the OpenAI client family and of OpenAI-compatible endpoints.
#pragma once

#include <string>
#include <vector>

#include "qorv_zavodizod/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

const ErrorMapping& OPENAI_EXCEPTION_MAPPING();
const ErrorMapping& OPENAI_RESPONSE_DETAIL_MAPPING();
const ErrorMapping& OPENAI_MESSAGE_PATTERN_MAPPING();
// Wording of a transient token throttle.
const std::vector<std::string>& OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS();

// Reads `code`, `status_code` and `response.headers`. A numeric code goes to the status stage;
// "insufficient_quota" with throttle wording goes to the message stage.
class OpenAIExtractionStrategy : public BaseExtractionStrategy {
  QORV_EXTRACTION_STRATEGY(OpenAIExtractionStrategy)
 public:
  const ErrorMapping& exception_mapping() const override;
  const ErrorMapping& response_detail_mapping() const override;
  const ErrorMapping& message_pattern_mapping() const override;

  std::optional<std::string> _extract_response_detail(const RawError& error) const override;
  virtual bool _matches_transient_throttle_prose(const RawError& error) const;
  utils::HeaderList _extract_headers(const RawError& error) const override;
  // `status_code` when it gives a non-zero status, else `code`.
  std::optional<boost::json::value> _extract_status_code(const RawError& error) const override;
};

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
