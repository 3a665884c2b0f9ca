/*
 * Runs a single text query through an LM component, either by a direct call or through the
 * registered main function, which takes JSON values. The main function sorts the named values into
 * options and prompt values and then makes the same direct call, so slot choice and query handling
 * live in one place.
 */
#include "qorv_zavodizod/component/generic_lm_component.hpp"

#include <utility>

#include <boost/json/value.hpp>

#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::component {

const LMComponentSettings& GenericLMComponent::class_settings() {
  static const LMComponentSettings settings{
      .prompt_vars = {"query"}, .default_system_template = "", .default_user_template = "{query}", .lm_slots = nullptr};
  return settings;
}

GenericLMComponent::GenericLMComponent(LMInvokerArg lm_invoker, FallbackLMsArg fallback_lms)
    : GenericLMComponent(class_settings(), std::move(lm_invoker), std::move(fallback_lms)) {}

GenericLMComponent::GenericLMComponent(const LMComponentSettings& settings, LMInvokerArg lm_invoker,
                                       FallbackLMsArg fallback_lms)
    : LMComponent(settings, std::move(lm_invoker), std::move(fallback_lms)) {
  _register_main();
}

qorv_core::Task<schema::LMOutput> GenericLMComponent::invoke(std::string query, GenericInvokeOptions options) {
  InvokeLMOptions call{.history = std::move(options.history),
                       .extra_contents = std::move(options.extra_contents),
                       .hyperparameters = std::move(options.hyperparameters),
                       .event_emitter = std::move(options.event_emitter),
                       .max_calls = options.max_calls,
                       .slot = std::string(DEFAULT_SLOT),
                       .trace_attributes = std::move(options.trace_attributes),
                       .prompt_values = std::move(options.prompt_values),
                       .context = std::move(options.context)};
  // A slot is chosen through a prompt value of that name. It is removed afterwards so that it does
  // not reach the prompt as a variable, and a value that is not text is reported as an unknown
  // slot.
  if (const utils::Value* slot = call.prompt_values.find("slot")) {
    if (!slot->is_string()) _raise_unknown_slot(slot->repr());
    call.slot = slot->as_string();
    call.prompt_values.erase("slot");
  }
  // Set after the caller's prompt values were moved in, so the query argument replaces a prompt
  // value named "query".
  call.prompt_values.set("query", std::move(query));
  co_return co_await _invoke_lm(std::move(call));
}

// Named values of `run`: "query" (text), the JSON forms of hyperparameters, max_calls and
// trace_attributes, and prompt values; the result is the output's text. The run's context reaches
// the invocations.
void GenericLMComponent::_register_main() {
  // The function captures this, so it must not be called after the component is gone.
  main([this](const boost::json::object& kwargs,
              const qorv_core::CallContext& context) -> qorv_core::Task<boost::json::value> {
    GenericInvokeOptions options;
    options.context = context;
    std::string query;
    for (const auto& [key, value] : kwargs) {
      if (key == "query") {
        if (!value.is_string())
          throw exceptions::ZavodizodTypeError("`query` must be a string. Pass the query as text and retry.");
        query = std::string(value.as_string());
      } else if (key == "hyperparameters" && value.is_object()) {
        options.hyperparameters = value.as_object();
      } else if (key == "max_calls" && value.is_int64()) {
        options.max_calls = value.as_int64();
      } else if (key == "trace_attributes" && value.is_object()) {
        options.trace_attributes = utils::AnyMap::from_json(value.as_object());
      } else {
        // Also takes the known options when their JSON type does not fit: max_calls given as "3"
        // becomes a prompt value instead of a limit. A "slot" lands here too and is picked out
        // later by invoke.
        options.prompt_values.set(std::string(key), utils::Value(value));
      }
    }
    schema::LMOutput output = co_await invoke(std::move(query), std::move(options));
    co_return boost::json::value(output.text());
  });
}

}  // namespace qorv_zavodizod::component
