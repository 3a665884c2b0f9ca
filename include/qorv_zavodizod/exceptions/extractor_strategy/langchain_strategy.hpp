// Errors of the LangChain framework, by their error code.
#pragma once

#include "qorv_zavodizod/exceptions/extractor_strategy/extractor_strategy.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

const ErrorMapping& LANGCHAIN_RESPONSE_DETAIL_MAPPING();

class LangChainExtractionStrategy : public BaseExtractionStrategy {
  QORV_EXTRACTION_STRATEGY(LangChainExtractionStrategy)
 public:
  const ErrorMapping& response_detail_mapping() const override;
  // The raw error's `error_code` when it is a text.
  std::optional<std::string> _extract_response_detail(const RawError& error) const override;
};

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
