/*
 * Maps model providers to the extractor recipes used for their errors. The table is built on first
 * use and kept for the life of the process, so the references handed out by get_error_extractor
 * stay valid. Rows are made by make_provider_extractor, which adds the common strategy, and that
 * is why no row lists it.
 */
#include "qorv_zavodizod/exceptions/error_extractor/error_extractor_registry.hpp"

#include "qorv_zavodizod/exceptions/extractor_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/jina_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/openrouter_strategy.hpp"

namespace qorv_zavodizod::exceptions::error_extractor {

using namespace extractor_strategy;
using schema::ModelProvider;

// The initialiser of a function-local static runs once even with concurrent first calls.
// make_provider_extractor can throw, in which case the next call builds the table again.
const ExtractorMap& EXTRACTOR_MAP() {
  static const ExtractorMap map = [] {
    // Each call makes a separate recipe, so providers that use the OpenAI strategy do not share an
    // ExtractorType.
    auto openai = [] { return make_provider_extractor(strategy_type<OpenAIExtractionStrategy>()); };
    ExtractorMap m;
    m.emplace_back(ModelProvider::ANTHROPIC, make_provider_extractor(strategy_type<AnthropicExtractionStrategy>()));
    m.emplace_back(ModelProvider::AZURE_OPENAI, openai());
    m.emplace_back(ModelProvider::BEDROCK, make_provider_extractor(strategy_type<BedrockExtractionStrategy>()));
    m.emplace_back(ModelProvider::COHERE, make_provider_extractor(strategy_type<CohereExtractionStrategy>()));
    m.emplace_back(ModelProvider::DATASAUR, openai());
    m.emplace_back(ModelProvider::DEEPSEEK, openai());
    m.emplace_back(ModelProvider::GOOGLE, make_provider_extractor(strategy_type<GoogleExtractionStrategy>()));
    m.emplace_back(ModelProvider::JINA, make_provider_extractor(strategy_type<JinaExtractionStrategy>()));
    // Order is priority here: the first strategy that returns a result decides the error, and the
    // first entry also gives the extractor its name.
    m.emplace_back(ModelProvider::LANGCHAIN,
                   make_provider_extractor({strategy_type<LangChainExtractionStrategy>(),
                                            strategy_type<OpenAIExtractionStrategy>(),
                                            strategy_type<AnthropicExtractionStrategy>(),
                                            strategy_type<BedrockExtractionStrategy>(),
                                            strategy_type<CohereExtractionStrategy>(),
                                            strategy_type<GoogleExtractionStrategy>()}));
    m.emplace_back(ModelProvider::LITELLM, make_provider_extractor(strategy_type<LiteLLMExtractionStrategy>()));
    m.emplace_back(ModelProvider::OPENAI, openai());
    m.emplace_back(ModelProvider::OPENAI_CHAT_COMPLETIONS,
                   make_provider_extractor({strategy_type<OpenRouterOpenAIExtractionStrategy>(),
                                            strategy_type<OpenAIExtractionStrategy>()}));
    m.emplace_back(ModelProvider::OPENROUTER,
                   make_provider_extractor({strategy_type<DaziRevuExtractionStrategy>(),
                                            strategy_type<OpenRouterOpenAIExtractionStrategy>()}));
    m.emplace_back(ModelProvider::PORTKEY, openai());
    m.emplace_back(ModelProvider::SEA_LION, openai());
    m.emplace_back(ModelProvider::TWELVELABS, make_provider_extractor(strategy_type<TwelveLabsExtractionStrategy>()));
    m.emplace_back(ModelProvider::DAZIREVU, make_provider_extractor(strategy_type<DaziRevuExtractionStrategy>()));
    m.emplace_back(ModelProvider::VOYAGE, make_provider_extractor(strategy_type<VoyageExtractionStrategy>()));
    m.emplace_back(ModelProvider::XAI, make_provider_extractor(strategy_type<XAIExtractionStrategy>()));
    return m;
  }();
  return map;
}

// The first matching row wins, and a provider without one gets the shared common type. The caller
// receives a recipe and must call it to get an extractor.
const ExtractorType& get_error_extractor(ModelProvider provider) {
  for (const auto& [p, type] : EXTRACTOR_MAP())
    if (p == provider) return *type;
  return CommonErrorExtractor::type();
}

// Gives one new extractor per row, in table order. Providers with the same strategies each add
// their own, and the common extractor used as the fallback is not in the list.
std::vector<std::unique_ptr<BaseErrorExtractor>> get_all_provider_extractors() {
  std::vector<std::unique_ptr<BaseErrorExtractor>> out;
  for (const auto& [provider, type] : EXTRACTOR_MAP()) out.push_back((*type)());
  return out;
}

}  // namespace qorv_zavodizod::exceptions::error_extractor
