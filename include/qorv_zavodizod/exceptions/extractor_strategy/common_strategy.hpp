// Transport failures and HTTP status errors of any provider.
#pragma once

#include "qorv_zavodizod/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

// Transport kind names to connection and time-out errors (ten entries).
const ErrorMapping& HTTP_ERROR_MAPPING();

// Resolves by the status of the raw error's response and by transport kind name. Also reads the
// response headers, so a 429 or 503 carries the provider's retry-after hint.
class CommonExtractionStrategy : public BaseExtractionStrategy {
  QORV_EXTRACTION_STRATEGY(CommonExtractionStrategy)
 public:
  const ErrorMapping& exception_mapping() const override;
  std::optional<boost::json::value> _extract_status_code(const RawError& error) const override;
  utils::HeaderList _extract_headers(const RawError& error) const override;
};

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
