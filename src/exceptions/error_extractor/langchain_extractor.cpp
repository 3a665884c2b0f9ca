/*
 * Defines the LangChain extractor, which tries the LangChain strategy, then five provider
 * strategies, then the common one. One type list feeds both the constructor and the ExtractorType,
 * so the two agree.
 */
#include "qorv_zavodizod/exceptions/error_extractor/langchain_extractor.hpp"

#include "qorv_zavodizod/exceptions/extractor_strategy.hpp"

namespace qorv_zavodizod::exceptions::error_extractor {

using namespace extractor_strategy;

namespace {
// Order is priority. The common strategy is listed here because this path does not go through
// make_provider_extractor, which would add it; keep it last so that it does not answer before the
// others.
const std::vector<StrategyType>& langchain_strategy_types() {
  static const std::vector<StrategyType> types{
      strategy_type<LangChainExtractionStrategy>(), strategy_type<OpenAIExtractionStrategy>(),
      strategy_type<AnthropicExtractionStrategy>(), strategy_type<BedrockExtractionStrategy>(),
      strategy_type<CohereExtractionStrategy>(),    strategy_type<GoogleExtractionStrategy>(),
      strategy_type<CommonExtractionStrategy>(),
  };
  return types;
}

StrategyList langchain_strategies() {
  StrategyList list;
  for (const auto& type : langchain_strategy_types()) list.push_back(type.make());
  return list;
}
}  // namespace

LangChainErrorExtractor::LangChainErrorExtractor()
    : BaseErrorExtractor(langchain_strategies(), "LangChainErrorExtractor") {}

const ExtractorType& LangChainErrorExtractor::type() {
  static const ExtractorType t("LangChainErrorExtractor", langchain_strategy_types(),
                               [] { return std::make_unique<LangChainErrorExtractor>(); });
  return t;
}

}  // namespace qorv_zavodizod::exceptions::error_extractor
