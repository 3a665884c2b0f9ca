// Failures of the Anthropic client.
#pragma once

#include "qorv_zavodizod/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

const ErrorMapping& ANTHROPIC_RESPONSE_DETAIL_MAPPING();
// Keys are patterns anchored at the message start, so wording found mid-message needs a leading
// ".*", which does not cross a newline.
const ErrorMapping& ANTHROPIC_MESSAGE_PATTERN_MAPPING();
const ErrorMapping& ANTHROPIC_EXCEPTION_MAPPING();

// Reads `body.error.type`, `status_code` and `response.headers`.
class AnthropicExtractionStrategy : public BaseExtractionStrategy {
  QORV_EXTRACTION_STRATEGY(AnthropicExtractionStrategy)
 public:
  const ErrorMapping& response_detail_mapping() const override;
  const ErrorMapping& message_pattern_mapping() const override;
  const ErrorMapping& exception_mapping() const override;
  // The returned text must equal a table key exactly to count as a hit.
  std::optional<std::string> _extract_response_detail(const RawError& error) const override;
  utils::HeaderList _extract_headers(const RawError& error) const override;
  // This class does not override status_code_mapping, so the status is looked up in the table
  // inherited from the base.
  std::optional<boost::json::value> _extract_status_code(const RawError& error) const override;
};

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
