/*
 * Classifies LangChain errors by the error_code string they carry. The extractor returns that
 * string unchanged, and the detail table pairs known codes with factories, so "MODEL_RATE_LIMIT"
 * leads to RateLimit. The spelling of the keys must match the code exactly.
 */
#include "qorv_zavodizod/exceptions/extractor_strategy/langchain_strategy.hpp"

#include "exceptions/extractor_strategy/factories.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

using namespace factories;

const ErrorMapping& LANGCHAIN_RESPONSE_DETAIL_MAPPING() {
  static const ErrorMapping m{
      {"INVALID_PROMPT_INPUT", InvalidArgs},      {"INVALID_TOOL_RESULTS", InvalidArgs},
      {"MESSAGE_COERCION_FAILURE", InvalidArgs},  {"MODEL_AUTHENTICATION", Auth},
      {"MODEL_NOT_FOUND", ModelNotFound},         {"MODEL_RATE_LIMIT", RateLimit},
      {"OUTPUT_PARSING_FAILURE", Internal},
  };
  return m;
}

const ErrorMapping& LangChainExtractionStrategy::response_detail_mapping() const {
  static const ErrorMapping m = LANGCHAIN_RESPONSE_DETAIL_MAPPING();
  return m;
}

std::optional<std::string> LangChainExtractionStrategy::_extract_response_detail(const RawError& error) const {
  const auto& code = error.view.error_code;
  // A missing or non-string code gives no detail. A string outside the table is still returned,
  // because no lookup happens here.
  if (!code || !code->is_string()) return std::nullopt;
  return std::string(code->get_string());
}

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
