// Helper of the OpenRouter invokers.
#pragma once

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::utils {

// A provider name gives {"order": [name]}, a list gives {"order": list}; a map of advanced
// preferences, None and anything else come back unchanged.
Value build_openrouter_provider_config(const Value& provider);

}  // namespace qorv_zavodizod::utils
