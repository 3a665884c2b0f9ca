// Failures of the Google Gen AI client.
#pragma once

#include "qorv_zavodizod/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

const ErrorMapping& GOOGLE_STATUS_CODE_MAPPING();
// ErrorInfo reasons of failed credentials, read from the reply's error details.
const ErrorMapping& GOOGLE_RESPONSE_DETAIL_MAPPING();
const ErrorMapping& GOOGLE_MESSAGE_PATTERN_MAPPING();
const ErrorMapping& GOOGLE_EXCEPTION_MAPPING();

// Reads `code` (the HTTP status), `response.headers`, and the ErrorInfo reasons among the
// details of the error `body`.
class GoogleExtractionStrategy : public BaseExtractionStrategy {
  QORV_EXTRACTION_STRATEGY(GoogleExtractionStrategy)
 public:
  const ErrorMapping& response_detail_mapping() const override;
  const ErrorMapping& message_pattern_mapping() const override;
  const ErrorMapping& status_code_mapping() const override;
  const ErrorMapping& exception_mapping() const override;
  std::optional<std::string> _extract_response_detail(const RawError& error) const override;
  std::optional<boost::json::value> _extract_status_code(const RawError& error) const override;
  utils::HeaderList _extract_headers(const RawError& error) const override;
};

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
