/*
 * Builds an extractor whose single strategy is CommonExtractionStrategy, and a shared
 * ExtractorType that creates such extractors through a builder; the registry returns that type for
 * a provider with no row of its own.
 */
#include "qorv_zavodizod/exceptions/error_extractor/common_extractor.hpp"

#include "qorv_zavodizod/exceptions/extractor_strategy/common_strategy.hpp"

namespace qorv_zavodizod::exceptions::error_extractor {

using extractor_strategy::CommonExtractionStrategy;

namespace {
StrategyList common_strategies() {
  StrategyList list;
  list.push_back(std::make_unique<CommonExtractionStrategy>());
  return list;
}
}  // namespace

CommonErrorExtractor::CommonErrorExtractor() : BaseErrorExtractor(common_strategies(), "CommonErrorExtractor") {}

const ExtractorType& CommonErrorExtractor::type() {
  static const ExtractorType t("CommonErrorExtractor", {strategy_type<CommonExtractionStrategy>()},
                               [] { return std::make_unique<CommonErrorExtractor>(); });
  return t;
}

}  // namespace qorv_zavodizod::exceptions::error_extractor
