// Builds an embedding invoker from a model identifier, credentials and settings.
#pragma once

#include <memory>
#include <optional>

#include "qorv_zavodizod/em_invoker/em_invoker.hpp"
#include "qorv_zavodizod/utils/build_invoker.hpp"

namespace qorv_zavodizod::em_invoker {

// The twelve embedding providers and their classes, in the order the failure message lists
// them. Classes this build does not have fail with ZavodizodNotImplementedError when built.
utils::ProviderToInvokerMap<BaseEMInvoker> PROVIDER_TO_EM_INVOKER_MAP();

// utils::build_invoker over PROVIDER_TO_EM_INVOKER_MAP: an unknown provider throws
// ZavodizodValueError listing the twelve; the configuration is logged with secret-looking keys
// masked; the caller's map is never written.
std::shared_ptr<BaseEMInvoker> build_em_invoker(const utils::ModelIdArg& model_id, const utils::Value& credentials = {},
                                                const std::optional<utils::AnyMap>& config = std::nullopt);

}  // namespace qorv_zavodizod::em_invoker
