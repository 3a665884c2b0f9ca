// Template of components that work with one embedding model: an embedding call stamped with the
// component's name, cosine ranking of candidate vectors, and the name reported in traces. A
// subclass adds its own entry operation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/component.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/em_invoker/build_em_invoker.hpp"
#include "qorv_zavodizod/em_invoker/em_invoker.hpp"

namespace qorv_zavodizod::component {

class EMComponent : public qorv_core::Component {
 public:
  // Holds the invoker shared with the caller, who releases its resources.
  explicit EMComponent(std::shared_ptr<em_invoker::BaseEMInvoker> em_invoker);

  // Builds the invoker with build_em_invoker, then constructs T with it and `extra`.
  template <class T = EMComponent, class... A>
  static std::shared_ptr<T> from_config(const utils::ModelIdArg& model_id, const utils::Value& credentials = {},
                                        const std::optional<utils::AnyMap>& config = std::nullopt, A&&... extra) {
    auto invoker = em_invoker::build_em_invoker(model_id, credentials, config);
    return std::make_shared<T>(std::move(invoker), std::forward<A>(extra)...);
  }

  const std::shared_ptr<em_invoker::BaseEMInvoker> em_invoker;

 protected:
  // The invoker's invoke with "qorv.component.name" set in a copy of the trace attributes; its
  // span is a child of `parent_span`.
  qorv_core::Task<schema::Vector> _invoke_em(schema::EMContent content,
                                             std::optional<boost::json::object> hyperparameters = std::nullopt,
                                             std::optional<utils::AnyMap> trace_attributes = std::nullopt,
                                             qorv_core::SpanContext parent_span = {});
  qorv_core::Task<std::vector<schema::Vector>> _invoke_em(
      std::vector<schema::EMContent> content, std::optional<boost::json::object> hyperparameters = std::nullopt,
      std::optional<utils::AnyMap> trace_attributes = std::nullopt, qorv_core::SpanContext parent_span = {});

  // Cosine similarity of the reference with each candidate, in candidate order; none for none.
  std::vector<double> _calculate_similarities(const schema::Vector& reference_vector,
                                              const std::vector<schema::Vector>& candidate_vectors) const;

  // The declared name of the object's class.
  virtual std::string _get_trace_component_name() const;

 private:
  utils::AnyMap _stamped(std::optional<utils::AnyMap> trace_attributes) const;
};

}  // namespace qorv_zavodizod::component
