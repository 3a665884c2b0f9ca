// Shared pieces of the batch namespace tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/operations/batch_operations.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

namespace batch_kit {

namespace schema = qorv_zavodizod::schema;
namespace ops = qorv_zavodizod::lm_invoker::operations;

// The requests the server received for one path, in order.
inline std::vector<qorv_test::RecordedRequest> requests_to(const qorv_test::FakeServer& server, std::string_view path) {
  std::vector<qorv_test::RecordedRequest> out;
  for (auto& r : server.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

// "a": a system message then "Hi"; "b": the plain text "Bye".
inline ops::BatchRequests system_then_plain(std::string system) {
  return {{"a", schema::LMInput(
                    std::vector<schema::Message>{schema::Message::system(schema::MessageContent{std::move(system)}),
                                                 schema::Message::user(schema::MessageContent{std::string("Hi")})})},
          {"b", schema::LMInput(std::string("Bye"))}};
}

// Runs `invoke` with no pause between status checks and expects InvokerRuntimeError whose
// message holds `message`.
template <class Invoker>
void expect_invoke_error(Invoker& invoker, const ops::BatchRequests& requests, std::optional<long long> max_iterations,
                         const std::string& message) {
  try {
    qorv_test::run_task([&] { return invoker.batch().invoke(requests, std::nullopt, 0.0, max_iterations); });
    ADD_FAILURE() << "no error; expected: " << message;
  } catch (const qorv_zavodizod::exceptions::InvokerRuntimeError& e) {
    EXPECT_NE(e.message().value_or("").find(message), std::string::npos) << e.message().value_or("");
  }
}

}  // namespace batch_kit
