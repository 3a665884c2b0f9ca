/*
 * Builds the exceptions and texts for operations an invoker does not offer, and gives a
 * non-blocking delay. The default message call throws when it runs, and the variant with a call
 * context drops that context and forwards the rest. The two public raise functions differ in how
 * they shape the label, then meet in one helper that builds and throws the refusal.
 */
#include "qorv_zavodizod/lm_invoker/operations/utils.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace qorv_zavodizod::lm_invoker::operations {

qorv_core::Task<schema::LMOutput> OperationsInvoker::invoke_messages(std::vector<schema::Message>,
                                                                    std::optional<boost::json::object>,
                                                                    std::shared_ptr<qorv_core::EventEmitter>, long long,
                                                                    std::optional<utils::AnyMap>,
                                                                    std::optional<TraceConfig>) {
  throw exceptions::ZavodizodNotImplementedError();
  // Never reached, but a co_return is what makes this body a coroutine. Without it the throw would
  // leave the plain call itself instead of passing through the task's promise.
  co_return schema::LMOutput{};
}

qorv_core::Task<schema::LMOutput> OperationsInvoker::invoke_messages_in_context(
    std::vector<schema::Message> messages, std::optional<boost::json::object> hyperparameters,
    std::shared_ptr<qorv_core::EventEmitter> event_emitter, long long max_calls,
    std::optional<utils::AnyMap> trace_attributes, std::optional<TraceConfig> trace_config,
    qorv_core::CallContext /*context*/) {
  co_return co_await invoke_messages(std::move(messages), std::move(hyperparameters), std::move(event_emitter),
                                     max_calls, std::move(trace_attributes), std::move(trace_config));
}

std::string unsupported_message(std::string_view invoker_class, std::string_view shown_label) {
  return fmt::format("'{}' does not support `{}`. Use a provider that supports it and retry.", invoker_class,
                     shown_label);
}

namespace {
[[noreturn]] void raise_refusal(const OperationsInvoker& invoker, std::string shown_label) {
  // An owned copy, since the name is first read for the message and then moved into the error
  // arguments.
  std::string name(invoker.class_name());
  std::string message = unsupported_message(name, shown_label);
  throw BaseOperationRefusal(exceptions::InvokerErrorArgs{.message = std::move(message),
                                                          .class_name = std::move(name),
                                                          .debug_info = {},
                                                          .error = nullptr});
}
}  // namespace

void raise_unsupported(const OperationsInvoker& invoker, std::string_view label) {
  // Adds call parentheses, so the label "upload" is shown as `upload()`; raise_unsupported_member
  // passes its label through unchanged.
  raise_refusal(invoker, fmt::format("{}()", label));
}

void raise_unsupported_member(const OperationsInvoker& invoker, std::string_view label) {
  raise_refusal(invoker, std::string(label));
}

std::string failed_operation_message(std::string_view label) {
  return fmt::format("Failed to execute `{}()`. Retry, and if it keeps failing, report the issue with the error code.",
                     label);
}

// Suspends the coroutine instead of blocking the thread. Fractions survive the cast to clock
// ticks, so 0.25 waits 250 ms, while zero or a negative value expires at once.
qorv_core::Task<void> _sleep_seconds(double seconds) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace qorv_zavodizod::lm_invoker::operations
