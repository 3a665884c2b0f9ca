// Request processors: a prompt builder paired with a language-model invoker, turning prompt
// values into one model output, and the fallback processor that tries further processors after
// invoker errors and time-outs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <boost/json/object.hpp>

#include "qorv_core/call_context.hpp"
#include "qorv_core/event.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/prompt_builder/prompt_builder.hpp"
#include "qorv_zavodizod/schema/lm_output.hpp"
#include "qorv_zavodizod/schema/message.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::request_processor {

using PromptBuilderPtr = std::shared_ptr<const prompt_builder::PromptBuilder>;
using LMInvokerPtr = std::shared_ptr<lm_invoker::BaseLMInvoker>;
using ToolDict = std::map<std::string, qorv_core::Tool, std::less<>>;

// A primary invoker and its ordered fallback invokers.
struct LMInvokerCascade {
  LMInvokerPtr lm_invoker;
  std::vector<LMInvokerPtr> fallback_lms;
};

// Arguments of process, with their defaults.
struct ProcessOptions {
  std::optional<std::vector<schema::Message>> history{};
  // Ride on the user message.
  std::optional<std::vector<schema::MessageContent>> extra_contents{};
  std::optional<boost::json::object> hyperparameters{};
  std::shared_ptr<qorv_core::EventEmitter> event_emitter{};
  // False makes exactly one model call, whatever max_lm_calls says.
  bool auto_execute_tools = true;
  long long max_lm_calls = 5;
  std::optional<utils::AnyMap> trace_attributes{};
  std::optional<lm_invoker::TraceConfig> trace_config{};
  // The templates' values.
  utils::AnyMap prompt_values{};
  // The caller's capture scope and current span; every invocation of the call (fallbacks
  // included) runs in it.
  qorv_core::CallContext context{};
};

class LMRequestProcessor;
using LMRequestProcessorPtr = std::shared_ptr<LMRequestProcessor>;

class LMRequestProcessor {
 public:
  LMRequestProcessor(PromptBuilderPtr prompt_builder, LMInvokerPtr lm_invoker);
  virtual ~LMRequestProcessor() = default;
  LMRequestProcessor& operator=(const LMRequestProcessor&) = delete;

  virtual std::string_view class_name() const { return "LMRequestProcessor"; }

  // Sets the invoker's tools, then keys them by name here (the later of two equal names wins).
  void set_tools(std::vector<qorv_core::Tool> tools);
  void clear_tools();
  void set_response_schema(std::optional<schema::ResponseSchema> response_schema);
  void clear_response_schema();

  // The invoker's function tools by name, as set through this processor.
  const ToolDict& tool_dict() const noexcept { return *tool_dict_; }
  const std::optional<std::string>& _trace_component_name() const noexcept { return trace_component_name_; }
  const qorv_core::Logger& _logger() const noexcept { return *logger_; }

  // A member-wise copy of the same class that writes `component_name` into the trace attributes.
  LMRequestProcessorPtr with_trace_component_name(std::string component_name) const;

  // Formats the prompt and returns the invoker's output; failures pass unchanged.
  virtual qorv_core::Task<schema::LMOutput> process(ProcessOptions options = {});

  // The caller's attributes when unbound; else a copy with the bound component name set.
  std::optional<utils::AnyMap> _add_trace_component_name(const std::optional<utils::AnyMap>& trace_attributes) const;

  virtual LMInvokerCascade to_lm_invoker_cascade() const;
  // A copy of lm_invoker whose own prompt namespace holds this processor's prompt builder.
  LMInvokerPtr _to_lm_invoker() const;

  PromptBuilderPtr prompt_builder;
  LMInvokerPtr lm_invoker;

 protected:
  LMRequestProcessor(const LMRequestProcessor&) = default;
  // A member-wise copy of the concrete class.
  virtual LMRequestProcessorPtr _clone() const;
  // Takes the logger named after the concrete class; derived constructors call it.
  void _use_logger_of(std::string_view class_name);

  qorv_core::Task<schema::LMOutput> _process(ProcessOptions options);
  // A member-wise copy of `processor` bound to no component name.
  static LMRequestProcessorPtr _unbound_copy(const LMRequestProcessor& processor);

 private:
  std::shared_ptr<const ToolDict> tool_dict_;
  std::shared_ptr<qorv_core::Logger> logger_;
  std::optional<std::string> trace_component_name_;
};

class FallbackLMRequestProcessor : public LMRequestProcessor {
 public:
  FallbackLMRequestProcessor(PromptBuilderPtr prompt_builder, LMInvokerPtr lm_invoker,
                             std::vector<LMRequestProcessorPtr> fallback_lmrp = {});

  std::string_view class_name() const override { return "FallbackLMRequestProcessor"; }

  const std::vector<LMRequestProcessorPtr>& _fallback_lmrp() const noexcept { return *fallback_lmrp_; }

  // Tries this processor, then each fallback processor in order, moving on after invoker errors
  // and time-outs (each logged); returns the first output, or raises the last such error.
  qorv_core::Task<schema::LMOutput> process(ProcessOptions options = {}) override;

  // The primary invoker and one invoker per fallback processor (its primary only), each a copy
  // carrying its processor's prompt builder.
  LMInvokerCascade to_lm_invoker_cascade() const override;

 protected:
  FallbackLMRequestProcessor(const FallbackLMRequestProcessor&) = default;
  LMRequestProcessorPtr _clone() const override;

 private:
  std::shared_ptr<const std::vector<LMRequestProcessorPtr>> fallback_lmrp_;
};

namespace detail {
// The declared name of a class, without namespaces or template arguments.
std::string plain_class_name(const std::type_info& type);
}  // namespace detail

}  // namespace qorv_zavodizod::request_processor
