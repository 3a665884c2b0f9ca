// What the operation namespaces of a language-model invoker read of the invoker that owns them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "qorv_core/call_context.hpp"
#include "qorv_core/capture.hpp"
#include "qorv_core/event.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/retry_config.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/schema/records/lm_output.hpp"
#include "qorv_zavodizod/schema/records/message.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::exceptions::error_extractor {
class BaseErrorExtractor;
}

namespace qorv_zavodizod::lm_invoker::operations {

// Content-capture settings of one invocation by capture-domain name, in the caller's order.
using TraceConfig = std::vector<std::pair<std::string, qorv_core::CaptureSetting>>;

// What a namespace reads of the invoker that owns it.
class OperationsInvoker {
 public:
  virtual ~OperationsInvoker() = default;
  // Name of the invoker's most derived class, such as "OpenAILMInvoker".
  virtual std::string_view class_name() const = 0;
  virtual const qorv_core::RetryConfig& retry_config() const = 0;
  virtual const exceptions::error_extractor::BaseErrorExtractor& _error_extractor() const = 0;
  virtual const qorv_core::Logger& _logger() const = 0;
  // What the namespaces' operations hold while they run so that the invoker, which owns them,
  // outlives the call: its shared owner, or null when it has none.
  virtual std::shared_ptr<const void> _keep_alive() const { return nullptr; }

  // The invoker's `invoke` on a message list, every argument given explicitly so that none of
  // the invoker's defaults applies. The default refuses with ZavodizodNotImplementedError.
  virtual qorv_core::Task<qorv_zavodizod::schema::LMOutput> invoke_messages(std::vector<qorv_zavodizod::schema::Message> messages,
                                                            std::optional<boost::json::object> hyperparameters,
                                                            std::shared_ptr<qorv_core::EventEmitter> event_emitter,
                                                            long long max_calls,
                                                            std::optional<utils::AnyMap> trace_attributes,
                                                            std::optional<TraceConfig> trace_config);
  // The same inside the caller's context: its capture scope, which trace_config extends, and its
  // current span, the parent of the invocation's spans. The default leaves the context out and
  // calls the form above.
  virtual qorv_core::Task<qorv_zavodizod::schema::LMOutput> invoke_messages_in_context(
      std::vector<qorv_zavodizod::schema::Message> messages, std::optional<boost::json::object> hyperparameters,
      std::shared_ptr<qorv_core::EventEmitter> event_emitter, long long max_calls,
      std::optional<utils::AnyMap> trace_attributes, std::optional<TraceConfig> trace_config,
      qorv_core::CallContext context);
};

}  // namespace qorv_zavodizod::lm_invoker::operations
