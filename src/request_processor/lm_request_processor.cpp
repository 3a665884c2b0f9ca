/*
 * Runs a prompt through a language model: the builder turns history, extra contents and prompt
 * values into messages, and the invoker sends them. _process does this for one processor, while
 * the fallback variant wraps it in a loop that moves on to the next processor when the failure
 * permits it and no event has reached the caller. Tool changes go through set_tools and
 * clear_tools, which update both the invoker and the name lookup kept beside it. Copies for
 * tracing and cascades start from _clone, which the fallback variant redefines to keep its own
 * type.
 */
#include "qorv_zavodizod/request_processor/lm_request_processor.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/observability/tracing.hpp"
#include "request_processor/invoker_copy.hpp"

namespace qorv_zavodizod::request_processor {

namespace {

std::shared_ptr<const ToolDict> tools_by_name(const std::vector<qorv_core::Tool>& tools) {
  auto dict = std::make_shared<ToolDict>();
  // A repeated name keeps the later tool: two tools called "search" leave one entry, the second.
  for (const auto& tool : tools) dict->insert_or_assign(tool.name, tool);
  return dict;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// LMRequestProcessor

LMRequestProcessor::LMRequestProcessor(PromptBuilderPtr prompt_builder_, LMInvokerPtr lm_invoker_)
    : prompt_builder(std::move(prompt_builder_)),
      lm_invoker(std::move(lm_invoker_)),
      tool_dict_(tools_by_name(lm_invoker ? lm_invoker->tools() : std::vector<qorv_core::Tool>{})),
      logger_(qorv_core::LoggerManager{}.get_logger("LMRequestProcessor")) {}

void LMRequestProcessor::_use_logger_of(std::string_view class_name) {
  logger_ = qorv_core::LoggerManager{}.get_logger(class_name);
}

// Needs a non-null invoker. The dictionary is replaced rather than edited, so whoever still holds
// the earlier pointer keeps seeing the earlier tools.
void LMRequestProcessor::set_tools(std::vector<qorv_core::Tool> tools) {
  std::vector<schema::LMTool> lm_tools(tools.begin(), tools.end());
  lm_invoker->set_tools(std::move(lm_tools));
  // Runs after the invoker has accepted the tools; if that call throws, the previous lookup stays
  // in place.
  tool_dict_ = tools_by_name(tools);
}

void LMRequestProcessor::clear_tools() {
  lm_invoker->clear_tools();
  // An empty dictionary rather than a null pointer, so readers can still dereference it.
  tool_dict_ = std::make_shared<const ToolDict>();
}

void LMRequestProcessor::set_response_schema(std::optional<schema::ResponseSchema> response_schema) {
  lm_invoker->set_response_schema(std::move(response_schema));
}

void LMRequestProcessor::clear_response_schema() { lm_invoker->clear_response_schema(); }

LMRequestProcessorPtr LMRequestProcessor::_clone() const {
  return LMRequestProcessorPtr(new LMRequestProcessor(*this));
}

// The name is set on the copy, and this processor keeps its own.
LMRequestProcessorPtr LMRequestProcessor::with_trace_component_name(std::string component_name) const {
  LMRequestProcessorPtr copy = _clone();
  copy->trace_component_name_ = std::move(component_name);
  return copy;
}

// Strips the component name so that a fallback adds none of its own to the trace attributes the
// cascade has already filled in.
LMRequestProcessorPtr LMRequestProcessor::_unbound_copy(const LMRequestProcessor& processor) {
  LMRequestProcessorPtr copy = processor._clone();
  copy->trace_component_name_.reset();
  return copy;
}

std::optional<utils::AnyMap> LMRequestProcessor::_add_trace_component_name(
    const std::optional<utils::AnyMap>& trace_attributes) const {
  // Without a name, or with an empty one, the input passes through untouched, and absent
  // attributes stay absent.
  if (!trace_component_name_ || trace_component_name_->empty()) return trace_attributes;
  // Works on a copy, starting from an empty map when the caller gave none, so a named processor
  // always yields a map.
  utils::AnyMap attributes = trace_attributes ? *trace_attributes : utils::AnyMap{};
  attributes.set(std::string(observability::tracing::SpanAttribute::COMPONENT_NAME), *trace_component_name_);
  return attributes;
}

qorv_core::Task<schema::LMOutput> LMRequestProcessor::process(ProcessOptions options) {
  co_return co_await _process(std::move(options));
}

qorv_core::Task<schema::LMOutput> LMRequestProcessor::_process(ProcessOptions options) {
  // Held for the whole call: copies made by a cascade live only as long as this frame.
  PromptBuilderPtr builder = prompt_builder;
  LMInvokerPtr invoker = lm_invoker;
  std::shared_ptr<qorv_core::Logger> logger = logger_;

  std::optional<utils::AnyMap> trace_attributes = _add_trace_component_name(options.trace_attributes);
  // With automatic tool execution off, the limit is one model call whatever max_lm_calls says: a
  // limit of 5 becomes 1.
  const long long max_calls = options.auto_execute_tools ? options.max_lm_calls : 1;
  std::vector<schema::Message> messages = builder->format(options.history, options.extra_contents, options.prompt_values);
  // The options were taken by value, so their parts can be moved out here; a caller that needs
  // them again must pass a copy, as the cascade does.
  schema::LMOutput output =
      co_await invoker->invoke_messages_in_context(std::move(messages), std::move(options.hyperparameters),
                                                   std::move(options.event_emitter), max_calls,
                                                   std::move(trace_attributes), std::move(options.trace_config),
                                                   std::move(options.context));
  logger->info("LM invocation result:\n" + output.repr());
  co_return output;
}

// The prompt builder is attached to the copy, not to the invoker this processor goes on using.
LMInvokerPtr LMRequestProcessor::_to_lm_invoker() const {
  LMInvokerPtr copy = lm_invoker->copy();
  copy->prompt().build(prompt_builder);
  return copy;
}

// A single processor has no alternatives, hence the empty fallback list.
LMInvokerCascade LMRequestProcessor::to_lm_invoker_cascade() const { return {_to_lm_invoker(), {}}; }

// ---------------------------------------------------------------------------------------------
// FallbackLMRequestProcessor

FallbackLMRequestProcessor::FallbackLMRequestProcessor(PromptBuilderPtr prompt_builder_, LMInvokerPtr lm_invoker_,
                                                       std::vector<LMRequestProcessorPtr> fallback_lmrp)
    : LMRequestProcessor(std::move(prompt_builder_), std::move(lm_invoker_)),
      fallback_lmrp_(std::make_shared<const std::vector<LMRequestProcessorPtr>>(std::move(fallback_lmrp))) {
  // The base constructor has already chosen its own logger name, so the change has to happen here
  // in the body.
  _use_logger_of("FallbackLMRequestProcessor");
}

// Constructs the derived type, since copying as the base class would slice off the fallback list.
LMRequestProcessorPtr FallbackLMRequestProcessor::_clone() const {
  return LMRequestProcessorPtr(new FallbackLMRequestProcessor(*this));
}

// Tries this processor, then each fallback in list order, and returns the first success. With two
// fallbacks the index runs 0, 1, 2, where index 1 picks list entry 0. Entries must be non-null
// because each is dereferenced when its turn comes.
qorv_core::Task<schema::LMOutput> FallbackLMRequestProcessor::process(ProcessOptions options) {
  options.trace_attributes = _add_trace_component_name(options.trace_attributes);
  // Fixed for the call, whatever happens to this processor meanwhile.
  std::shared_ptr<const std::vector<LMRequestProcessorPtr>> fallbacks = fallback_lmrp_;
  std::shared_ptr<detail::DeliveryWatch> watch;
  // One watch serves all attempts. Without an emitter it stays null, and the kind of error alone
  // decides whether the cascade goes on.
  if (options.event_emitter) {
    watch = std::make_shared<detail::DeliveryWatch>(std::move(options.event_emitter));
    options.event_emitter = watch;
  }

  std::exception_ptr last_error;
  for (std::size_t index = 0; index <= fallbacks->size(); ++index) {
    // The primary is this processor itself; a fallback runs as an unbound copy of itself.
    LMRequestProcessorPtr candidate = index == 0 ? nullptr : _unbound_copy(*(*fallbacks)[index - 1]);
    const LMRequestProcessor& current = index == 0 ? *this : *candidate;
    std::exception_ptr error;
    try {
      // The primary goes through _process because process would start this cascade again. Options
      // are passed as a copy on every attempt, so the next candidate finds them intact.
      if (index == 0)
        co_return co_await _process(options);
      else
        co_return co_await candidate->process(options);
    } catch (...) {
      // Only captured here: the decision and the next co_await take place outside the handler,
      // where C++ does not allow co_await.
      error = std::current_exception();
    }
    // Cancellations and errors outside the fallback kinds leave at once, as does any error once an
    // event has been handed over.
    if (!detail::is_fallback_error(error) || (watch && watch->delivered())) std::rethrow_exception(error);
    _logger().warning("Processor " +
                    qorv_core::pyrepr::quote(detail::invoker_model_id(*current.lm_invoker).to_log_string()) +
                    " failed with " + detail::error_class_name(error) + ". Falling back to next processor.");
    last_error = error;
  }
  // Reached when every candidate failed with a fallback error. The loop runs at least once even
  // with no fallbacks, so last_error is set, and the caller sees the failure of the last
  // candidate.
  std::rethrow_exception(last_error);
}

// Keeps the order that process tries: this processor's invoker first, then those of the fallbacks
// as listed.
LMInvokerCascade FallbackLMRequestProcessor::to_lm_invoker_cascade() const {
  LMInvokerCascade cascade{_to_lm_invoker(), {}};
  for (const auto& fallback : *fallback_lmrp_) cascade.fallback_lms.push_back(fallback->_to_lm_invoker());
  return cascade;
}

// ---------------------------------------------------------------------------------------------

std::string detail::plain_class_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // Falls back to the mangled name when demangling fails, and copies the text before the buffer is
  // released.
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  // Drop template arguments, then every enclosing scope.
  if (auto open = name.find('<'); open != std::string::npos) name.erase(open);
  // Cutting the template part first matters, as its arguments may hold "::" too: "a::Box<b::Item>"
  // becomes "a::Box" and then "Box", while the reverse order would leave "Item>".
  if (auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
  return name;
}

}  // namespace qorv_zavodizod::request_processor
