// Extractor of LangChain-wrapped models: LangChain's own codes before the wrapped providers'.
#pragma once

#include "qorv_zavodizod/exceptions/error_extractor/error_extractor.hpp"

namespace qorv_zavodizod::exceptions::error_extractor {

// LangChain, OpenAI, Anthropic, Bedrock, Cohere, Google, then the common strategy.
class LangChainErrorExtractor : public BaseErrorExtractor {
 public:
  LangChainErrorExtractor();
  static const ExtractorType& type();
};

}  // namespace qorv_zavodizod::exceptions::error_extractor
