// One-call construction of a request processor from a model identifier, credentials, invoker
// settings and prompt templates.
#pragma once

#include <optional>
#include <string>

#include "qorv_zavodizod/lm_invoker/operations/prompt_operations.hpp"
#include "qorv_zavodizod/request_processor/lm_request_processor.hpp"
#include "qorv_zavodizod/utils/build_invoker.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::request_processor {

// Further prompt-builder settings: key_defaults, history_formatter, use_jinja, jinja_env.
using PromptBuilderKwargs = lm_invoker::operations::PromptBuilderKwargs;

// Builds the prompt builder (template errors come first), then the invoker through
// build_lm_invoker with the arguments unchanged, and pairs them in a plain, unbound processor.
// Secrets belong in `credentials`: the invoker builder logs `config`.
LMRequestProcessorPtr build_lm_request_processor(const utils::ModelIdArg& model_id,
                                                 const utils::Value& credentials = {},
                                                 const std::optional<utils::AnyMap>& config = std::nullopt,
                                                 std::string system_template = "", std::string user_template = "",
                                                 const std::optional<PromptBuilderKwargs>& prompt_builder_kwargs =
                                                     std::nullopt);

}  // namespace qorv_zavodizod::request_processor
