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
#include "qorv_zavodizod/lm_invoker/operations/operations_invoker.hpp"
#include "qorv_zavodizod/schema/lm_output.hpp"
#include "qorv_zavodizod/schema/message.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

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
