// In-process invoker for the operation namespaces: a class name, a retry configuration, the
// common error extractor, a logger, and a recording `invoke_messages`.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/error_extractor/common_extractor.hpp"
#include "qorv_zavodizod/lm_invoker/operations/utils.hpp"

namespace ops_test {

namespace ops = qorv_zavodizod::lm_invoker::operations;
namespace exc = qorv_zavodizod::exceptions;
namespace schema = qorv_zavodizod::schema;

// The fields follow the parameter order of `invoke_messages`, which fills this struct by position;
// a reordering here has to be matched there.
struct InvokeCall {
  std::vector<schema::Message> messages;
  std::optional<boost::json::object> hyperparameters;
  std::shared_ptr<qorv_core::EventEmitter> event_emitter;
  long long max_calls = 0;
  std::optional<qorv_zavodizod::utils::AnyMap> trace_attributes;
  std::optional<ops::TraceConfig> trace_config;
};

// The members are public so that a test can set the timeout, retry rules, reply or error before a
// call and read the recorded calls after it.
class FakeInvoker : public ops::OperationsInvoker {
 public:
  explicit FakeInvoker(std::string name = "OpenAILMInvoker") : name_(std::move(name)) { retry_.timeout = 30.0; }
  // The view points into `name_`, so it is valid only while the invoker lives and the name is
  // unchanged.
  std::string_view class_name() const override { return name_; }
  const qorv_core::RetryConfig& retry_config() const override { return retry_; }
  const exc::error_extractor::BaseErrorExtractor& _error_extractor() const override { return extractor_; }
  const qorv_core::Logger& _logger() const override { return *logger_; }

  qorv_core::Task<schema::LMOutput> invoke_messages(std::vector<schema::Message> messages,
                                                    std::optional<boost::json::object> hyperparameters,
                                                    std::shared_ptr<qorv_core::EventEmitter> event_emitter,
                                                    long long max_calls,
                                                    std::optional<qorv_zavodizod::utils::AnyMap> trace_attributes,
                                                    std::optional<ops::TraceConfig> trace_config) override {
    // The call is recorded before the error check, so a failing call leaves its record too.
    calls.push_back({std::move(messages), std::move(hyperparameters), std::move(event_emitter), max_calls,
                     std::move(trace_attributes), std::move(trace_config)});
    // A null pointer, the default, means that the call succeeds.
    if (invoke_error) std::rethrow_exception(invoke_error);
    // `output` is a member and is therefore not moved from, so repeated calls return the same
    // reply.
    co_return output;
  }

  // Must stay declared before `logger_`, whose initializer reads it: members are initialized in
  // declaration order.
  std::string name_;
  qorv_core::RetryConfig retry_;
  exc::error_extractor::CommonErrorExtractor extractor_;
  std::shared_ptr<qorv_core::Logger> logger_ = qorv_core::LoggerManager{}.get_logger(name_);

  std::vector<InvokeCall> calls;
  schema::LMOutput output;
  std::exception_ptr invoke_error;
};

// The error of type E that `f` throws; a test failure when it throws none.
template <class E>
E capture(const std::function<void()>& f) {
  // The error is returned by value, so its type must be copyable and a more derived error is cut
  // down to E. Exceptions of other types pass through to the caller.
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "expected error not raised";
  // There is no E to return at this point, and ADD_FAILURE alone would let control run off the end
  // of the function.
  throw std::logic_error("no error");
}

}  // namespace ops_test
