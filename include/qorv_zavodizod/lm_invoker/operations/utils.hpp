// Frame shared by the operation namespaces of a language-model invoker: the supported-method
// set, the refusal of operations a provider does not offer, and the wrapping of provider
// operations into one coded error.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <set>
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
#include "qorv_zavodizod/exceptions/error_extractor/error_extractor.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/lm_output.hpp"
#include "qorv_zavodizod/schema/message.hpp"
#include "qorv_zavodizod/utils/value.hpp"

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

using SupportedMethods = std::set<std::string, std::less<>>;

class SupportedMethodsMixin {
 public:
  virtual ~SupportedMethodsMixin() = default;
  // Operations this class implements; a class that declares none shows its ancestor's set.
  virtual const SupportedMethods& supported_methods() const {
    static const SupportedMethods empty;
    return empty;
  }
};

// The refusal of a namespace base whose provider does not offer an operation. Passes every
// operation wrapping unchanged; callers catch it as OperationUnsupportedError.
class BaseOperationRefusal final : public exceptions::OperationUnsupportedError {
 public:
  using OperationUnsupportedError::OperationUnsupportedError;
};

// "'Invoker' does not support `label`. Use a provider that supports it and retry."
std::string unsupported_message(std::string_view invoker_class, std::string_view shown_label);

// Throws the refusal for the operation `label` (such as "file.upload") of `invoker`.
[[noreturn]] void raise_unsupported(const OperationsInvoker& invoker, std::string_view label);
// As raise_unsupported, for a member shown without "()" (the skill namespace's `version`).
[[noreturn]] void raise_unsupported_member(const OperationsInvoker& invoker, std::string_view label);

// "Failed to execute `label()`. Retry, and if it keeps failing, report the issue with the error code."
std::string failed_operation_message(std::string_view label);

// Suspends the calling coroutine for `seconds` without blocking its executor (status polling).
qorv_core::Task<void> _sleep_seconds(double seconds);

// Awaits `op`; an error of ErrorT, the base refusal and cancellation pass unchanged, every
// other failure becomes ErrorT naming `namespace_class` and wrapping the failure.
template <class ErrorT, class R>
qorv_core::Task<R> _wrap_operation(qorv_core::Task<R> op, std::string namespace_class, std::string label) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::move(op);
      co_return;
    } else {
      co_return co_await std::move(op);
    }
  } catch (const ErrorT&) {
    throw;
  } catch (const BaseOperationRefusal&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (qorv_core::is_cancellation(failure)) std::rethrow_exception(failure);
  throw ErrorT(exceptions::InvokerErrorArgs{.message = failed_operation_message(label),
                                            .class_name = std::move(namespace_class),
                                            .debug_info = {},
                                            .error = failure});
}

}  // namespace qorv_zavodizod::lm_invoker::operations
