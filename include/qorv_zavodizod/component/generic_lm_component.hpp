// The ready-made language-model component: one slot whose prompt needs the variable `query`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_zavodizod/component/lm_component.hpp"

namespace qorv_zavodizod::component {

// Arguments of GenericLMComponent::invoke besides the query.
struct GenericInvokeOptions {
  std::optional<std::vector<schema::Message>> history{};
  std::optional<std::vector<schema::MessageContent>> extra_contents{};
  std::optional<boost::json::object> hyperparameters{};
  std::shared_ptr<qorv_core::EventEmitter> event_emitter{};
  long long max_calls = 1;
  std::optional<utils::AnyMap> trace_attributes{};
  // Values of further template variables. An entry "slot" selects the slot and an entry
  // "trace_config" the trace configuration; neither reaches the prompt builder.
  utils::AnyMap prompt_values{};
  // The caller's capture scope and current span, which the invocations run in.
  qorv_core::CallContext context{};
};

class GenericLMComponent : public LMComponent {
 public:
  static constexpr std::string_view description = "A general-purpose LM component.";

  // Prompt variable "query", user template "{query}", no system template.
  static const LMComponentSettings& class_settings();

  explicit GenericLMComponent(LMInvokerArg lm_invoker, FallbackLMsArg fallback_lms = {});

  // The component's main entry: sends the query through slot "default" and its fallbacks.
  qorv_core::Task<schema::LMOutput> invoke(std::string query, GenericInvokeOptions options = {});

 protected:
  // For subclasses with settings of their own.
  GenericLMComponent(const LMComponentSettings& settings, LMInvokerArg lm_invoker, FallbackLMsArg fallback_lms);

 private:
  void _register_main();
};

}  // namespace qorv_zavodizod::component
