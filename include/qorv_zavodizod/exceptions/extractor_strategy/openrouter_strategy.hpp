// OpenRouter's meaning of errors raised through the OpenAI client, and readers of its error bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qorv_zavodizod/exceptions/extractor_strategy/openai_strategy.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

inline constexpr std::string_view OPENROUTER_IN_FLIGHT_BUDGET_LIMIT_SOURCE = "openrouter_in_flight_budget";
inline constexpr std::string_view OPENROUTER_MODERATION_ERROR_TYPE = "moderation";
inline constexpr std::string_view OPENROUTER_GUARDRAIL_ERROR_TYPE = "guardrail";

const ErrorMapping& OPENROUTER_STATUS_CODE_MAPPING();
const ErrorMapping& OPENROUTER_RESPONSE_DETAIL_MAPPING();
const ErrorMapping& OPENROUTER_ERROR_TYPE_MAPPING();

// `metadata.limit_source` under the body's `error` map, else at the top level.
std::optional<std::string> extract_openrouter_limit_source(const boost::json::value& body);
// The first text `error_type` of detail.metadata, detail, error.metadata, error, metadata, body;
// else "moderation" or "guardrail" from non-empty `reasons` or `patterns` of the metadata.
std::optional<std::string> extract_openrouter_error_type(const boost::json::value& body);

class OpenRouterOpenAIExtractionStrategy : public OpenAIExtractionStrategy {
  QORV_EXTRACTION_STRATEGY(OpenRouterOpenAIExtractionStrategy)
 public:
  const ErrorMapping& response_detail_mapping() const override;
  const ErrorMapping& status_code_mapping() const override;
  // The body's limit source when it is a non-empty text, else the OpenAI response detail.
  std::optional<std::string> _extract_response_detail(const RawError& error) const override;
};

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
