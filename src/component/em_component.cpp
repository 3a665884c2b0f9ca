/*
 * Forwards embedding requests, for one content or for a list, to the held invoker and compares the
 * resulting vectors. Both request forms first go through the same stamping step, so their trace
 * attributes carry the component's class name. Nothing is changed in the component by a call.
 */
#include "qorv_zavodizod/component/em_component.hpp"

#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/observability/tracing.hpp"
#include "qorv_zavodizod/request_processor/lm_request_processor.hpp"

namespace qorv_zavodizod::component {

EMComponent::EMComponent(std::shared_ptr<em_invoker::BaseEMInvoker> em_invoker) : em_invoker(std::move(em_invoker)) {}

utils::AnyMap EMComponent::_stamped(std::optional<utils::AnyMap> trace_attributes) const {
  utils::AnyMap attributes = trace_attributes ? std::move(*trace_attributes) : utils::AnyMap{};
  // Written last, so the component's name wins over one the caller supplied; the other attributes
  // are kept.
  attributes.set(std::string(observability::tracing::SpanAttribute::COMPONENT_NAME), _get_trace_component_name());
  return attributes;
}

qorv_core::Task<schema::Vector> EMComponent::_invoke_em(schema::EMContent content,
                                                        std::optional<boost::json::object> hyperparameters,
                                                        std::optional<utils::AnyMap> trace_attributes,
                                                        qorv_core::SpanContext parent_span) {
  utils::AnyMap attributes = _stamped(std::move(trace_attributes));
  co_return co_await em_invoker->invoke(std::move(content), std::move(hyperparameters), std::move(attributes),
                                        std::move(parent_span));
}

// The whole list goes to the invoker in a single call, and how it is split up is left to the
// invoker.
qorv_core::Task<std::vector<schema::Vector>> EMComponent::_invoke_em(std::vector<schema::EMContent> content,
                                                                     std::optional<boost::json::object> hyperparameters,
                                                                     std::optional<utils::AnyMap> trace_attributes,
                                                                     qorv_core::SpanContext parent_span) {
  utils::AnyMap attributes = _stamped(std::move(trace_attributes));
  co_return co_await em_invoker->invoke(std::move(content), std::move(hyperparameters), std::move(attributes),
                                        std::move(parent_span));
}

std::vector<double> EMComponent::_calculate_similarities(const schema::Vector& reference_vector,
                                                         const std::vector<schema::Vector>& candidate_vectors) const {
  // With no candidates the answer is an empty list, and the cosine function is never called with
  // nothing to compare.
  if (candidate_vectors.empty()) return {};
  return qorv_core::cosine(reference_vector, candidate_vectors);
}

std::string EMComponent::_get_trace_component_name() const {
  // Uses the object's actual class, so subclasses appear in traces under their own names.
  return request_processor::detail::plain_class_name(typeid(*this));
}

}  // namespace qorv_zavodizod::component
