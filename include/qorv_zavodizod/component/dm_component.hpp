// [BETA] Template of components that ask one decision model questions about a state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qorv_core/component.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/dm_invoker/build_dm_invoker.hpp"
#include "qorv_zavodizod/dm_invoker/dm_invoker.hpp"
#include "qorv_zavodizod/schema/dm_input.hpp"
#include "qorv_zavodizod/schema/dm_output.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::component {

// [BETA] A component holding one decision invoker. Subclasses add their own entry operation and
// call _invoke_dm from it. The component logs nothing and releases nothing: the invoker's
// resources are its owner's.
class DMComponent : public qorv_core::Component {
 public:
  explicit DMComponent(std::shared_ptr<dm_invoker::BaseDMInvoker> dm_invoker);

  // Builds the invoker with build_dm_invoker and constructs T with it, then `extra`.
  template <class T = DMComponent, class... A>
  static std::shared_ptr<T> from_config(const utils::ModelIdArg& model_id, const utils::Value& credentials = {},
                                        const std::optional<utils::AnyMap>& config = std::nullopt, A&&... extra) {
    std::shared_ptr<dm_invoker::BaseDMInvoker> invoker = dm_invoker::build_dm_invoker(model_id, credentials, config);
    return std::make_shared<T>(std::move(invoker), std::forward<A>(extra)...);
  }

  // The name written under "qorv.component.name": the declared name of the object's class.
  virtual std::string _get_trace_component_name() const;

  // Shared with the caller, never copied.
  std::shared_ptr<dm_invoker::BaseDMInvoker> dm_invoker;

 protected:
  // The invoker's invoke with a copy of the trace attributes carrying the component's name; the
  // caller's map is left unchanged and every error passes as raised. The span is a child of
  // `parent_span`.
  qorv_core::Task<schema::DMOutput> _invoke_dm(schema::DMContent state, schema::DMQuestions questions,
                                               std::optional<utils::AnyMap> hyperparameters = std::nullopt,
                                               std::optional<utils::AnyMap> trace_attributes = std::nullopt,
                                               qorv_core::SpanContext parent_span = {});
};

}  // namespace qorv_zavodizod::component
