// The ways an application names an output transformer, for headers that only pass them on
// (output_transformer_config.hpp defines the record).
#pragma once

#include <string>
#include <variant>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::output_transformer {

struct OutputTransformerConfig;

// The ways an application names an output transformer.
using OutputTransformer = std::variant<std::string, utils::AnyMap, OutputTransformerConfig>;

}  // namespace qorv_zavodizod::output_transformer
