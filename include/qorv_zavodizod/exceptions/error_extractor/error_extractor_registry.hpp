// Extractor type of every provider.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "qorv_zavodizod/exceptions/error_extractor/common_extractor.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"

namespace qorv_zavodizod::exceptions::error_extractor {

using ExtractorMap = std::vector<std::pair<schema::ModelProvider, std::shared_ptr<const ExtractorType>>>;

// The 19 providers with strategies of their own, in registry order; built on first use.
const ExtractorMap& EXTRACTOR_MAP();

// The type registered for the provider, else CommonErrorExtractor's.
const ExtractorType& get_error_extractor(schema::ModelProvider provider);

// One new instance of every registered type, in registry order.
std::vector<std::unique_ptr<BaseErrorExtractor>> get_all_provider_extractors();

}  // namespace qorv_zavodizod::exceptions::error_extractor
