// Builds the decision invoker of a model identifier's provider.
#pragma once

#include <memory>
#include <optional>

#include "qorv_zavodizod/dm_invoker/dm_invoker.hpp"
#include "qorv_zavodizod/utils/build_invoker.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::dm_invoker {

// Decision providers and their invoker classes, in the order the invalid-provider message lists
// them: dirido, openai, openrouter, perplexity, dazirevu.
const utils::ProviderToInvokerMap<BaseDMInvoker>& PROVIDER_TO_DM_INVOKER_MAP();

// Parses "provider/model-name" (or uses a ModelId), folds a text credential in as `api_key`
// (map credentials change nothing), logs the configuration without secrets and constructs the
// provider's class with every `config` entry as a named setting; an entry the class does not
// take fails. The caller's map is never changed.
std::shared_ptr<BaseDMInvoker> build_dm_invoker(const utils::ModelIdArg& model_id, const utils::Value& credentials = {},
                                                const std::optional<utils::AnyMap>& config = std::nullopt);

}  // namespace qorv_zavodizod::dm_invoker
