// Extractor package entry: EXTRACTOR_MAP, CommonErrorExtractor, get_all_provider_extractors,
// get_error_extractor.
#pragma once

#include "qorv_zavodizod/exceptions/error_extractor/common_extractor.hpp"
#include "qorv_zavodizod/exceptions/error_extractor/error_extractor_registry.hpp"

namespace qorv_zavodizod::exceptions {
using error_extractor::get_all_provider_extractors;
using error_extractor::get_error_extractor;
}  // namespace qorv_zavodizod::exceptions
