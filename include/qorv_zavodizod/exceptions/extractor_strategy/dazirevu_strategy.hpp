// Failures of the DaziRevu SDK and of the HTTP client it runs on.
#pragma once

#include "qorv_zavodizod/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

const ErrorMapping& DAZIREVU_STATUS_CODE_MAPPING();
const ErrorMapping& DAZIREVU_EXCEPTION_MAPPING();

// Reads the OpenRouter limit source or error type of `body`, and the integer `status`.
class DaziRevuExtractionStrategy : public BaseExtractionStrategy {
  QORV_EXTRACTION_STRATEGY(DaziRevuExtractionStrategy)
 public:
  const ErrorMapping& response_detail_mapping() const override;
  const ErrorMapping& message_pattern_mapping() const override;
  const ErrorMapping& status_code_mapping() const override;
  const ErrorMapping& exception_mapping() const override;
  std::optional<std::string> _extract_response_detail(const RawError& error) const override;
  std::optional<boost::json::value> _extract_status_code(const RawError& error) const override;
};

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
