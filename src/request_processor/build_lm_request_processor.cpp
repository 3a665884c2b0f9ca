/*
 * Assembles a ready request processor from plain settings. The two templates and the optional
 * builder settings become a shared immutable prompt builder, the model id, credentials and config
 * become an invoker, and the processor takes over both.
 */
#include "qorv_zavodizod/request_processor/build_lm_request_processor.hpp"

#include <memory>
#include <utility>

#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"

namespace qorv_zavodizod::request_processor {

LMRequestProcessorPtr build_lm_request_processor(const utils::ModelIdArg& model_id, const utils::Value& credentials,
                                                 const std::optional<utils::AnyMap>& config,
                                                 std::string system_template, std::string user_template,
                                                 const std::optional<PromptBuilderKwargs>& prompt_builder_kwargs) {
  // Absent settings become a default-constructed set, so the copies below need no check for a
  // missing value.
  const PromptBuilderKwargs kwargs = prompt_builder_kwargs.value_or(PromptBuilderKwargs{});
  prompt_builder::PromptBuilder::Options options;
  options.system_template = std::move(system_template);
  options.user_template = std::move(user_template);
  options.key_defaults = kwargs.key_defaults;
  options.history_formatter = kwargs.history_formatter;
  options.use_jinja = kwargs.use_jinja;
  options.jinja_env = kwargs.jinja_env;
  // The builder comes before the invoker, so an exception thrown while making it leaves no invoker
  // created.
  auto builder = std::make_shared<const prompt_builder::PromptBuilder>(std::move(options));
  LMInvokerPtr invoker = lm_invoker::build_lm_invoker(model_id, credentials, config);
  return std::make_shared<LMRequestProcessor>(std::move(builder), std::move(invoker));
}

}  // namespace qorv_zavodizod::request_processor
