// Builds an input transformer straight from a type and keyword arguments.
#pragma once

#include <memory>

#include "qorv_zavodizod/input_transformer/input_transformer_config.hpp"

namespace qorv_zavodizod::input_transformer {

// Throws ZavodizodValueError ("Invalid input transformer type: ...") for a type outside the table,
// qorv_core::TypeError for any keyword argument.
std::shared_ptr<BaseInputTransformer> build_input_transformer(const InputTransformerTypeArg& type,
                                                              const utils::AnyMap& kwargs = {});

}  // namespace qorv_zavodizod::input_transformer
