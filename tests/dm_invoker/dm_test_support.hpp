// Helpers shared by the decision tests: running an invocation and reading the errors raised.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/dm_invoker/dm_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/run_task.hpp"

namespace qorv_test {

// The message of the library error `f` raises, or "<no error>".
inline std::string error_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const qorv_core::BaseError& e) {
    return e.message().value_or("");
  }
  return "<no error>";
}

// Expects the one "could not be parsed" error of `class_name`, carrying its cause; when `inner` is
// not empty, the cause is a library error with that message.
inline void expect_parse_error(const std::function<void()>& f, std::string_view class_name, const std::string& inner) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const qorv_zavodizod::exceptions::InvokerRuntimeError& e) {
    EXPECT_EQ(e.message(), "[" + std::string(class_name) +
                               "] The decision model returned output that could not be parsed. Retry the request.");
    ASSERT_TRUE(e.cause());
    if (inner.empty()) return;
    try {
      std::rethrow_exception(e.cause());
    } catch (const qorv_core::BaseError& cause) {
      EXPECT_EQ(cause.message(), inner);
    } catch (...) {
      ADD_FAILURE() << "a cause of another kind";
    }
  }
}

// Runs invoke to its end on a private loop.
inline qorv_zavodizod::schema::DMOutput invoke_dm(const std::shared_ptr<qorv_zavodizod::dm_invoker::BaseDMInvoker>& invoker,
                                                  qorv_zavodizod::schema::DMContent state,
                                                  qorv_zavodizod::schema::DMQuestions questions,
                                                  std::optional<qorv_zavodizod::utils::AnyMap> hyperparameters = std::nullopt,
                                                  std::optional<qorv_zavodizod::utils::AnyMap> trace_attributes = std::nullopt) {
  return *run_task([&]() -> qorv_core::Task<std::optional<qorv_zavodizod::schema::DMOutput>> {
    co_return co_await invoker->invoke(std::move(state), std::move(questions), std::move(hyperparameters),
                                       std::move(trace_attributes));
  });
}

}  // namespace qorv_test
