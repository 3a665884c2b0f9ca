// HTTP errors of the Jina API, by status alone.
#pragma once

#include <array>
#include <cstdint>

#include "qorv_zavodizod/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

inline constexpr std::int64_t HTTP_SERVER_ERROR_MIN = 500;
inline constexpr std::int64_t HTTP_SERVER_ERROR_MAX = 600;
inline constexpr std::array<std::int64_t, 3> HTTP_OVERLOADED_STATUSES{502, 503, 504};

// Every 5xx, the default table, then the overloaded statuses (107 entries).
const ErrorMapping& JINA_STATUS_CODE_MAPPING();

// Status from `status` when present and not null, else from `response.status_code`.
class JinaExtractionStrategy : public BaseExtractionStrategy {
  QORV_EXTRACTION_STRATEGY(JinaExtractionStrategy)
 public:
  const ErrorMapping& status_code_mapping() const override;
  std::optional<boost::json::value> _extract_status_code(const RawError& error) const override;
};

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
