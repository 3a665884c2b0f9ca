// Responses bodies that hold no answer end the call with a coded error, never an empty output.
#include <string>

#include <gtest/gtest.h>

#include "fake_responses.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace responses_fake;
using qorv_test::run_task;
namespace ex = qorv_zavodizod::exceptions;

TEST(OpenAIResponsesNoAnswer, BodiesWithoutAnAnswerRaise) {
  struct Case {
    const char* name;
    json::value status;  // null: no "status" member
    json::value error;   // null: no "error" member
    std::string expected_class;
  } cases[] = {
      {"error without status", nullptr, {{"message", "Rate limit reached for requests"}, {"code", "rate_limit_exceeded"}},
       "ProviderRateLimitError"},
      {"text error without status", nullptr, "upstream connect error", "InvokerRuntimeError"},
      {"cancelled", "cancelled", nullptr, "InvokerRuntimeError"},
      {"cancelled with error", "cancelled", {{"message", "Cancelled by the server"}}, "InvokerRuntimeError"},
      {"in progress", "in_progress", nullptr, "InvokerRuntimeError"},
      {"queued", "queued", nullptr, "InvokerRuntimeError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::value body = response(json::array{});
    auto& object = body.as_object();
    if (c.status.is_null())
      object.erase("status");
    else
      object["status"] = c.status;
    if (!c.error.is_null()) object["error"] = c.error;
    qorv_test::FakeServer server;
    server.route("POST", "/v1/responses", responses(body));
    auto invoker = make(server, {});
    try {
      (void)run_task([&] { return invoker->invoke(std::string("Hi")); });
      ADD_FAILURE() << "the call returned an output";
    } catch (const ex::BaseInvokerError& e) {
      EXPECT_EQ(e.class_name(), c.expected_class);
    }
  }
}

TEST(OpenAIResponsesNoAnswer, AnswersStillPass) {
  // A null error beside a completed status, an incomplete answer, an unknown status, and a
  // background request's first answer.
  for (const char* status : {"completed", "incomplete", "succeeded", "queued"}) {
    json::value body = response(json::array{message("Hello")}, status);
    body.as_object()["error"] = nullptr;
    if (std::string_view(status) == "queued") body.as_object()["background"] = true;
    qorv_test::FakeServer server;
    server.route("POST", "/v1/responses", responses(body));
    auto invoker = make(server, {});
    EXPECT_EQ(run_task([&] { return invoker->invoke(std::string("Hi")); }).text(), "Hello") << status;
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
