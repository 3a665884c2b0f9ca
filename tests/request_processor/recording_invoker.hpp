// Scripted invoker that also records what each invocation received, plus outcome helpers.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lm_invoker/scripted_lm_invoker.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_test {

// Holds copies of one call's arguments as they arrived, so a test can check them after the
// invocation has moved its own set away. The shared pointer keeps the event emitter alive for as
// long as the entry exists.
struct RecordedInvocation {
  std::vector<schema::Message> messages;
  std::optional<boost::json::object> hyperparameters;
  std::shared_ptr<qorv_core::EventEmitter> event_emitter;
  long long max_calls = 0;
  std::optional<qorv_zavodizod::utils::AnyMap> trace_attributes;
  std::optional<lm::TraceConfig> trace_config;
  qorv_core::CallContext context;
};

class RecordingLMInvoker : public ScriptedLMInvoker {
 public:
  using ScriptedLMInvoker::ScriptedLMInvoker;

  // Entries stand in call order and nothing here clears them, so index 0 is the first call this
  // object received.
  std::vector<RecordedInvocation> invocations;

  // Every road into an invocation (the plain form included) passes here.
  qorv_core::Task<schema::LMOutput> invoke_messages_in_context(
      std::vector<schema::Message> messages, std::optional<boost::json::object> hyperparameters,
      std::shared_ptr<qorv_core::EventEmitter> event_emitter, long long max_calls,
      std::optional<qorv_zavodizod::utils::AnyMap> trace_attributes, std::optional<lm::TraceConfig> trace_config,
      qorv_core::CallContext context) override {
    // The copy has to come before the moves below, which would leave empty arguments to record. It
    // also precedes the scripted reply, so a call that ends in an error is listed too.
    invocations.push_back({messages, hyperparameters, event_emitter, max_calls, trace_attributes, trace_config, context});
    co_return co_await ScriptedLMInvoker::invoke_messages_in_context(
        std::move(messages), std::move(hyperparameters), std::move(event_emitter), max_calls,
        std::move(trace_attributes), std::move(trace_config), std::move(context));
  }

 protected:
  std::shared_ptr<lm::BaseLMInvoker> _clone() const override { return clone_as(*this); }
};

inline std::shared_ptr<RecordingLMInvoker> recording_invoker(std::string model_name = "scripted-model") {
  return lm::make_invoker<RecordingLMInvoker>(scripted_model_id(std::move(model_name)));
}

// What one scripted provider call ends with.
enum class Outcome { ok, invoker_error, timeout, value_error, cancelled };

// Builds a call with either an output or an error set. Errors are stored rather than thrown here.
// For example, scripted(Outcome::timeout, "slow") returns normally and carries a TimeoutError made
// from "slow".
inline ScriptedCall scripted(Outcome outcome, std::string text = "ok") {
  ScriptedCall call;
  switch (outcome) {
    case Outcome::ok:
      call.output = text_output(std::move(text));
      break;
    case Outcome::invoker_error:
      call.error = std::make_exception_ptr(qorv_zavodizod::exceptions::APIConnectionError(
          qorv_zavodizod::exceptions::InvokerErrorArgs{.message = text, .class_name = "ScriptedLMInvoker"}));
      break;
    case Outcome::timeout:
      call.error = std::make_exception_ptr(qorv_core::TimeoutError(text));
      break;
    case Outcome::value_error:
      call.error = std::make_exception_ptr(qorv_zavodizod::exceptions::ZavodizodValueError(text));
      break;
    case Outcome::cancelled:
      // Asio reports a cancelled operation with this code, so the text argument plays no part in
      // this case.
      call.error = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
      break;
  }
  return call;
}

// The message of the exception, or "" when none.
inline std::string error_text(const std::exception_ptr& error) {
  // An exception_ptr can only be inspected by rethrowing it. The null check is required because
  // rethrow_exception must not be given a null pointer. An exception not derived from
  // std::exception passes through to the caller.
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace qorv_test
