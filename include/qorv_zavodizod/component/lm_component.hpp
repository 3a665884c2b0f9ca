// Base of application components that call language models: named slots, each with a prompt
// contract, a primary invoker and fallback invokers, invoked through the invokers' prompt
// namespaces with fallbacks.
//
// A subclass states its prompt contract through its own class settings and passes them to the
// base constructor; the factories read the settings of the class they are called on:
//
//   class Answerer : public LMComponent {
//    public:
//     static const LMComponentSettings& class_settings() {
//       static const LMComponentSettings s{.prompt_vars = {"context", "query"},
//                                          .default_system_template = "Use {context}.",
//                                          .default_user_template = "{query}"};
//       return s;
//     }
//     explicit Answerer(LMInvokerArg lm_invoker, FallbackLMsArg fallback_lms = {})
//         : LMComponent(class_settings(), std::move(lm_invoker), std::move(fallback_lms)) {}
//   };
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "qorv_core/component.hpp"
#include "qorv_core/event.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/operations/prompt_operations.hpp"
#include "qorv_zavodizod/request_processor/lm_request_processor.hpp"
#include "qorv_zavodizod/schema/lm_output.hpp"
#include "qorv_zavodizod/schema/message.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::component {

using LMInvokerPtr = std::shared_ptr<lm_invoker::BaseLMInvoker>;
using request_processor::LMRequestProcessorPtr;
using request_processor::PromptBuilderPtr;

// Slot name of single-slot components.
inline constexpr std::string_view DEFAULT_SLOT = "default";

// Named entries in the caller's order; a repeated name keeps its first place and its last value.
template <class T>
using SlotEntries = std::vector<std::pair<std::string, T>>;

// The prompt contract of one named slot.
struct LMComponentSlot {
  // Variables the slot's prompt builder must use.
  std::set<std::string> prompt_vars;
  // Templates built into an invoker of the slot that has no prompt builder.
  std::string default_system_template;
  std::string default_user_template;

  // From a map with the three fields; unknown fields and values of another type fail with
  // utils::ValidationError.
  static LMComponentSlot model_validate(const utils::AnyMap& data);
};

// Class-level prompt settings of a component class.
struct LMComponentSettings {
  // Contract of the implicit slot "default" (ignored when lm_slots is set).
  std::set<std::string> prompt_vars{};
  std::string default_system_template{};
  std::string default_user_template{};
  // Named slots of a multi-slot class; shared by all its instances.
  std::shared_ptr<const SlotEntries<LMComponentSlot>> lm_slots{};
};

// One invoker (slot "default") or invokers by slot.
using LMInvokerArg = std::variant<LMInvokerPtr, SlotEntries<LMInvokerPtr>>;
// None, a list of fallbacks of slot "default", or fallback lists by slot.
using FallbackLMsArg = std::variant<std::monostate, std::vector<LMInvokerPtr>, SlotEntries<std::vector<LMInvokerPtr>>>;

// Arguments of _invoke_lm, with their defaults.
struct InvokeLMOptions {
  std::optional<std::vector<schema::Message>> history{};
  std::optional<std::vector<schema::MessageContent>> extra_contents{};
  std::optional<boost::json::object> hyperparameters{};
  std::shared_ptr<qorv_core::EventEmitter> event_emitter{};
  long long max_calls = 1;
  std::string slot = std::string(DEFAULT_SLOT);
  std::optional<utils::AnyMap> trace_attributes{};
  // The templates' values. An entry "trace_config" (null, or an object leaf holding a
  // lm_invoker::TraceConfig) is the call's trace configuration, never a prompt value.
  utils::AnyMap prompt_values{};
  // The caller's capture scope and current span; the primary and every fallback run in it.
  qorv_core::CallContext context{};
};

// Arguments of from_config besides the further constructor arguments.
struct FromConfigOptions {
  std::optional<std::string> system_template{};
  std::optional<std::string> user_template{};
  std::optional<lm_invoker::operations::PromptBuilderKwargs> prompt_builder_kwargs{};
  std::optional<std::vector<LMInvokerPtr>> fallback_lms{};
};

class LMComponent : public qorv_core::Component {
 public:
  // Settings of LMComponent itself: no prompt variables, no templates, no named slots.
  static const LMComponentSettings& class_settings();

  explicit LMComponent(LMInvokerArg lm_invoker, FallbackLMsArg fallback_lms = {});

  // The primary invoker of slot "default" (the class has no named slots), else the whole map.
  LMInvokerArg lm_invoker() const;
  // The fallbacks of slot "default" (the class has no named slots), else the whole map.
  FallbackLMsArg fallback_lms() const;

  const SlotEntries<LMComponentSlot>& _slot_specs() const noexcept { return *slot_specs_; }
  const std::set<std::string>& _valid_slots() const noexcept { return valid_slots_; }
  const SlotEntries<LMInvokerPtr>& _lm_invokers_slot() const noexcept { return lm_invokers_slot_; }
  const SlotEntries<std::vector<LMInvokerPtr>>& _fallback_lms_slot() const noexcept { return fallback_lms_slot_; }

  // The name written under "qorv.component.name": the declared name of the object's class.
  virtual std::string _get_trace_component_name() const;

  // Calls the slot's primary invoker, then its fallbacks in order, through their prompt
  // namespaces; moves on after invoker errors and time-outs (each logged) and raises the last
  // one when every invoker failed. Other errors pass at once.
  qorv_core::Task<schema::LMOutput> _invoke_lm(InvokeLMOptions options = {});

  // The first structured output as a map (a record as its fields), or none with a warning.
  std::optional<utils::AnyMap> _parse_structured_output(const schema::LMOutput& lm_output) const;

  // ---- factories on the class T (LMComponent or a subclass); `extra` goes to T's constructor
  // after the invoker and the fallbacks.

  // Builds the invoker with build_lm_invoker, then its prompt builder from the given templates
  // (the class's defaults filling a missing one), and constructs T.
  template <class T = LMComponent, class... A>
  static std::shared_ptr<T> from_config(const utils::ModelIdArg& model_id, const utils::Value& credentials = {},
                                        const std::optional<utils::AnyMap>& config = std::nullopt,
                                        FromConfigOptions options = {}, A&&... extra) {
    LMInvokerPtr invoker = _build_configured_invoker(T::class_settings(), model_id, credentials, config, options);
    return std::make_shared<T>(LMInvokerArg(std::move(invoker)), _fallbacks_arg(std::move(options.fallback_lms)),
                               std::forward<A>(extra)...);
  }

  // Deprecated: a component from a processor cascade's invokers, each a copy carrying its
  // processor's prompt builder.
  template <class T = LMComponent, class... A>
  static std::shared_ptr<T> from_lm_components(PromptBuilderPtr prompt_builder, LMInvokerPtr lm_invoker,
                                               std::optional<std::vector<LMRequestProcessorPtr>> fallback_lmrp =
                                                   std::nullopt,
                                               A&&... extra) {
    _warn_deprecated("from_lm_components");
    return _from_cascade<T>(std::move(prompt_builder), std::move(lm_invoker), std::move(fallback_lmrp),
                            std::forward<A>(extra)...);
  }

  // Deprecated: as from_lm_components with the processor's own prompt builder and invoker.
  template <class T = LMComponent, class... A>
  static std::shared_ptr<T> from_lm_request_processor(const LMRequestProcessorPtr& lm_request_processor,
                                                      std::optional<std::vector<LMRequestProcessorPtr>> fallback_lmrp =
                                                          std::nullopt,
                                                      A&&... extra) {
    _warn_deprecated("from_lm_request_processor");
    return _from_cascade<T>(lm_request_processor->prompt_builder, lm_request_processor->lm_invoker,
                            std::move(fallback_lmrp), std::forward<A>(extra)...);
  }

 protected:
  // For subclasses: their own class settings.
  LMComponent(const LMComponentSettings& settings, LMInvokerArg lm_invoker, FallbackLMsArg fallback_lms);

  SlotEntries<LMComponentSlot> _resolve_slot_specs() const;
  SlotEntries<LMInvokerPtr> _resolve_lm_invokers(LMInvokerArg lm_invoker) const;
  SlotEntries<std::vector<LMInvokerPtr>> _resolve_fallback_lms(FallbackLMsArg fallback_lms) const;
  // Builds the slot's default prompt builder into an invoker without one, then checks that the
  // prompt builder uses every variable of the slot.
  void _validate_invoker(lm_invoker::BaseLMInvoker& invoker, std::string_view slot = DEFAULT_SLOT) const;
  // The refusal of a slot outside the component's slots, the slot shown in `slot_repr`.
  [[noreturn]] void _raise_unknown_slot(const std::string& slot_repr) const;

 private:
  static LMInvokerPtr _build_configured_invoker(const LMComponentSettings& settings, const utils::ModelIdArg& model_id,
                                                const utils::Value& credentials,
                                                const std::optional<utils::AnyMap>& config,
                                                const FromConfigOptions& options);
  static FallbackLMsArg _fallbacks_arg(std::optional<std::vector<LMInvokerPtr>> fallback_lms);
  static void _warn_deprecated(std::string_view factory);
  static request_processor::LMInvokerCascade _cascade_of(PromptBuilderPtr prompt_builder, LMInvokerPtr lm_invoker,
                                                         std::optional<std::vector<LMRequestProcessorPtr>> fallback_lmrp);

  template <class T, class... A>
  static std::shared_ptr<T> _from_cascade(PromptBuilderPtr prompt_builder, LMInvokerPtr lm_invoker,
                                          std::optional<std::vector<LMRequestProcessorPtr>> fallback_lmrp,
                                          A&&... extra) {
    request_processor::LMInvokerCascade cascade =
        _cascade_of(std::move(prompt_builder), std::move(lm_invoker), std::move(fallback_lmrp));
    return std::make_shared<T>(LMInvokerArg(std::move(cascade.lm_invoker)),
                               FallbackLMsArg(std::move(cascade.fallback_lms)), std::forward<A>(extra)...);
  }

  LMComponentSettings settings_;
  std::shared_ptr<const SlotEntries<LMComponentSlot>> slot_specs_;
  std::set<std::string> valid_slots_;
  SlotEntries<LMInvokerPtr> lm_invokers_slot_;
  SlotEntries<std::vector<LMInvokerPtr>> fallback_lms_slot_;
};

}  // namespace qorv_zavodizod::component
