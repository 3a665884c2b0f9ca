/*
 * Keeps one prompt builder for an invoker and uses it to turn prompt values into messages for a
 * model call. `build` sets the builder, `clear` drops it, and `invoke` needs one to be set by the
 * time its work runs. Both setters return the invoker, so calls can be chained.
 */
#include "qorv_zavodizod/lm_invoker/operations/prompt_operations.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

const SupportedMethods& PromptOperations::supported_methods() const {
  static const SupportedMethods methods{"build", "clear", "invoke"};
  return methods;
}

OperationsInvoker& PromptOperations::build(PromptBuilderPtr builder, PromptBuildOptions options) {
  // Keyword options count as template input as soon as they are present, even if all their members
  // are at defaults.
  const bool template_input = !options.system_template.empty() || !options.user_template.empty() ||
                              options.prompt_builder_kwargs.has_value();
  if (builder && template_input)
    throw exceptions::ZavodizodValueError("Provide either prompt_builder or prompt templates, not both.");
  if (!builder && !template_input)
    throw exceptions::ZavodizodValueError(
        "Prompt builder input is required. Provide prompt_builder or at least one template.");
  if (!builder) {
    prompt_builder::PromptBuilder::Options builder_options;
    builder_options.system_template = std::move(options.system_template);
    builder_options.user_template = std::move(options.user_template);
    if (options.prompt_builder_kwargs) {
      PromptBuilderKwargs& kwargs = *options.prompt_builder_kwargs;
      builder_options.key_defaults = std::move(kwargs.key_defaults);
      builder_options.history_formatter = std::move(kwargs.history_formatter);
      builder_options.use_jinja = kwargs.use_jinja;
      builder_options.jinja_env = std::move(kwargs.jinja_env);
    }
    builder = std::make_shared<const prompt_builder::PromptBuilder>(std::move(builder_options));
  }
  // Reached only after the checks and the construction have succeeded, so a failing build leaves
  // the earlier builder in place.
  prompt_builder = std::move(builder);
  return _invoker;
}

OperationsInvoker& PromptOperations::clear() {
  prompt_builder.reset();
  return _invoker;
}

qorv_core::Task<schema::LMOutput> PromptOperations::invoke(PromptInvokeOptions options) {
  // Not a coroutine itself: it passes the real work, together with the invoker's keep-alive
  // handle, to a wrapper that holds on to the handle.
  return qorv_core::keep_alive(_invoker._keep_alive(), _run_invoke(std::move(options)));
}

qorv_core::Task<schema::LMOutput> PromptOperations::_run_invoke(PromptInvokeOptions options) {
  // Read and formatted before the first suspension: a later build or clear affects later calls only.
  PromptBuilderPtr builder = prompt_builder;
  if (!builder)
    throw exceptions::ZavodizodValueError(
        "Prompt builder is not set. Call lm_invoker.prompt.build(...) before lm_invoker.prompt.invoke(...).");
  std::vector<schema::Message> messages =
      builder->format(options.history, options.extra_contents, options.prompt_values);
  // The formatted messages and the remaining options are moved on, as they are not needed here
  // again.
  co_return co_await _invoker.invoke_messages_in_context(
      std::move(messages), std::move(options.hyperparameters), std::move(options.event_emitter), options.max_calls,
      std::move(options.trace_attributes), std::move(options.trace_config), std::move(options.context));
}

}  // namespace qorv_zavodizod::lm_invoker::operations
