/*
 * Forwards a DM request to the held invoker after adding the component's class name to the trace
 * attributes.
 */
#include "qorv_zavodizod/component/dm_component.hpp"

#include <typeinfo>

#include "qorv_zavodizod/observability/tracing.hpp"
#include "qorv_zavodizod/request_processor/lm_request_processor.hpp"

namespace qorv_zavodizod::component {

DMComponent::DMComponent(std::shared_ptr<dm_invoker::BaseDMInvoker> dm_invoker) : dm_invoker(std::move(dm_invoker)) {}

std::string DMComponent::_get_trace_component_name() const {
  // typeid on the object gives the most derived class, so a subclass is traced under its own name
  // without overriding this.
  return request_processor::detail::plain_class_name(typeid(*this));
}

qorv_core::Task<schema::DMOutput> DMComponent::_invoke_dm(schema::DMContent state, schema::DMQuestions questions,
                                                          std::optional<utils::AnyMap> hyperparameters,
                                                          std::optional<utils::AnyMap> trace_attributes,
                                                          qorv_core::SpanContext parent_span) {
  utils::AnyMap attributes = trace_attributes.value_or(utils::AnyMap{});
  // Set after the caller's attributes are copied, so a component name passed in by the caller is
  // replaced by this one.
  attributes.set(std::string(observability::tracing::SpanAttribute::COMPONENT_NAME), _get_trace_component_name());
  co_return co_await dm_invoker->invoke(std::move(state), std::move(questions), std::move(hyperparameters),
                                        std::move(attributes), std::move(parent_span));
}

}  // namespace qorv_zavodizod::component
