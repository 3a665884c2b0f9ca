// The ways an application names an input transformer, for headers that only pass them on
// (input_transformer_config.hpp defines the record).
#pragma once

#include <string>
#include <variant>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::input_transformer {

struct InputTransformerConfig;

// The ways an application names an input transformer.
using InputTransformer = std::variant<std::string, utils::AnyMap, InputTransformerConfig>;

}  // namespace qorv_zavodizod::input_transformer
