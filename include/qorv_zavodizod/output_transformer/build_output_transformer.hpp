// Deprecated builder of the three legacy output transformer types.
#pragma once

#include <memory>

#include "qorv_core/event.hpp"
#include "qorv_zavodizod/output_transformer/output_transformer_config.hpp"

namespace qorv_zavodizod::output_transformer {

// Types that build_output_transformer serves: IDENTITY, JSON, THINK_TAG.
const std::set<schema::OutputTransformerType>& _LEGACY_OUTPUT_TRANSFORMER_TYPES();

// Gives a deprecation notice, then builds the type with event_emitter plus kwargs. Throws
// ZavodizodValueError for a type outside the table ("Invalid output transformer type: ...") and,
// after that check, for a type outside the legacy set ("Newer output transformer type ...").
// Use OutputTransformerConfig::from_config instead.
std::shared_ptr<BaseOutputTransformer> build_output_transformer(
    const OutputTransformerTypeArg& type, std::shared_ptr<qorv_core::EventEmitter> event_emitter = nullptr,
    const utils::AnyMap& kwargs = {});

}  // namespace qorv_zavodizod::output_transformer
