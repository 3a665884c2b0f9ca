// Mixin for application components that work through one request processor: the processor
// accessor that binds it to the component's name, factories that build the component, and
// helpers that read one value of a structured output with a fallback.
//
//   class Summarizer : public qorv_core::Component, public UsesLM<Summarizer> {
//    public:
//     explicit Summarizer(LMRequestProcessorPtr processor) { set_lm_request_processor(std::move(processor)); }
//   };
//   auto summarizer = Summarizer::from_lm_components(builder, invoker);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/request_processor/lm_request_processor.hpp"
#include "qorv_zavodizod/schema/lm_output.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::request_processor {

namespace uses_lm_detail {
// The mixin's class-wide logger, "qorv_zavodizod.request_processor.uses_lm_mixin".
const qorv_core::Logger& module_logger();
utils::Value extract_from_dict(const qorv_core::Logger& logger, const utils::AnyMap& data, std::string_view target_key,
                               const utils::Value& fallback_output);
utils::Value extract_from_lm_output(const qorv_core::Logger& logger, const schema::LMOutput& lm_output,
                                    std::string_view target_key, const utils::Value& fallback_output);
utils::Value parse_structured_output(const qorv_core::Logger& logger, const utils::Value& lm_output,
                                     std::string_view target_key, const utils::Value& fallback_output);
// Throws ZavodizodValueError for a null processor.
void check_processor(const LMRequestProcessorPtr& processor);
}  // namespace uses_lm_detail

// `Derived` must be constructible from (LMRequestProcessorPtr, further arguments...) and assign
// the processor through set_lm_request_processor.
template <class Derived>
class UsesLM {
 public:
  using FallbackProcessors = std::optional<std::vector<LMRequestProcessorPtr>>;

  virtual ~UsesLM() = default;

  // The bound copy made when the processor was assigned. Throws ZavodizodAttributeError before
  // any assignment.
  const LMRequestProcessorPtr& lm_request_processor() const {
    if (!lm_request_processor_)
      throw exceptions::ZavodizodAttributeError(
          "No LM request processor is set. Assign one through set_lm_request_processor and retry.");
    return lm_request_processor_;
  }

  // Stores a copy of `processor` bound to this component's trace name; `processor` itself stays
  // unbound. Null fails and stores nothing.
  void set_lm_request_processor(const LMRequestProcessorPtr& processor) {
    uses_lm_detail::check_processor(processor);
    lm_request_processor_ = processor->with_trace_component_name(_get_trace_component_name());
  }

  // A component around a fallback processor (no fallbacks when none are given).
  template <class... A>
  static std::shared_ptr<Derived> from_lm_components(PromptBuilderPtr prompt_builder, LMInvokerPtr lm_invoker,
                                                     FallbackProcessors fallback_lmrp = std::nullopt, A&&... extra) {
    LMRequestProcessorPtr processor = std::make_shared<FallbackLMRequestProcessor>(
        std::move(prompt_builder), std::move(lm_invoker), std::move(fallback_lmrp).value_or(std::vector<LMRequestProcessorPtr>{}));
    return std::make_shared<Derived>(std::move(processor), std::forward<A>(extra)...);
  }

  // As from_lm_components with the processor's prompt builder and invoker; nothing else of it
  // (its name, its own fallbacks) is carried over.
  template <class... A>
  static std::shared_ptr<Derived> from_lm_request_processor(const LMRequestProcessorPtr& lm_request_processor,
                                                            FallbackProcessors fallback_lmrp = std::nullopt,
                                                            A&&... extra) {
    LMRequestProcessorPtr processor = std::make_shared<FallbackLMRequestProcessor>(
        lm_request_processor->prompt_builder, lm_request_processor->lm_invoker,
        std::move(fallback_lmrp).value_or(std::vector<LMRequestProcessorPtr>{}));
    return std::make_shared<Derived>(std::move(processor), std::forward<A>(extra)...);
  }

  // Builds the prompt builder, then an invoker with the response schema (credentials from the
  // provider's environment variable), then calls Derived::from_lm_components.
  template <class... A>
  static std::shared_ptr<Derived> with_structured_output(const utils::ModelIdArg& model_id,
                                                         schema::ResponseSchema response_schema,
                                                         std::string system_template = "",
                                                         std::string user_template = "",
                                                         FallbackProcessors fallback_lmrp = std::nullopt, A&&... extra) {
    prompt_builder::PromptBuilder::Options options;
    options.system_template = std::move(system_template);
    options.user_template = std::move(user_template);
    auto builder = std::make_shared<const prompt_builder::PromptBuilder>(std::move(options));
    utils::AnyMap config;
    // The invoker settings' forms: a record type as an object leaf, a JSON schema as a map.
    if (auto* record = std::get_if<schema::RecordType>(&response_schema))
      config.set("response_schema", utils::Value::object(std::make_shared<schema::RecordType>(std::move(*record))));
    else
      config.set("response_schema", utils::Value(boost::json::value(std::get<boost::json::object>(response_schema))));
    LMInvokerPtr invoker = lm_invoker::build_lm_invoker(model_id, utils::Value{}, config);
    return Derived::from_lm_components(std::move(builder), std::move(invoker), std::move(fallback_lmrp),
                                       std::forward<A>(extra)...);
  }

  // The name written into the processor's traces: the declared name of the object's class.
  // Read when a processor is assigned; during construction that is the class being constructed.
  virtual std::string _get_trace_component_name() const { return detail::plain_class_name(typeid(*this)); }

  // The value under `target_key` of a map, or of an output's first structured output; the
  // fallback, with a warning, when it is missing or the input is of another kind.
  utils::Value _parse_structured_output(const schema::LMOutput& lm_output, std::string_view target_key,
                                        const utils::Value& fallback_output = {}) const {
    return _extract_from_lm_output(lm_output, target_key, fallback_output);
  }
  utils::Value _parse_structured_output(const utils::AnyMap& lm_output, std::string_view target_key,
                                        const utils::Value& fallback_output = {}) const {
    return _extract_from_dict(lm_output, target_key, fallback_output);
  }
  // A map value or an object leaf holding an LMOutput is read; any other value is refused.
  utils::Value _parse_structured_output(const utils::Value& lm_output, std::string_view target_key,
                                        const utils::Value& fallback_output = {}) const {
    return uses_lm_detail::parse_structured_output(_uses_lm_logger(), lm_output, target_key, fallback_output);
  }
  utils::Value _extract_from_dict(const utils::AnyMap& data, std::string_view target_key,
                                  const utils::Value& fallback_output) const {
    return uses_lm_detail::extract_from_dict(_uses_lm_logger(), data, target_key, fallback_output);
  }
  utils::Value _extract_from_lm_output(const schema::LMOutput& lm_output, std::string_view target_key,
                                       const utils::Value& fallback_output) const {
    return uses_lm_detail::extract_from_lm_output(_uses_lm_logger(), lm_output, target_key, fallback_output);
  }

 protected:
  // Where the extraction warnings go; a component may route them to its own logger.
  virtual const qorv_core::Logger& _uses_lm_logger() const { return uses_lm_detail::module_logger(); }

 private:
  LMRequestProcessorPtr lm_request_processor_;
};

}  // namespace qorv_zavodizod::request_processor
