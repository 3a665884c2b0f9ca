// Chat Completions replies that report a failure in a 200 body end the call with a coded error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider_clients_openai/fake_chat.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace cc_test;
using namespace openai_fake;
using qorv_test::FakeServer;
using qorv_test::run_task;
namespace ex = qorv_zavodizod::exceptions;

TEST(ChatCompletionsFailureReply, TextErrorFailsPlainAndStreamedCalls) {
  struct Case {
    const char* error;
    std::string expected_class;
  } cases[] = {
      {"Rate limit exceeded, please slow down", "ProviderRateLimitError"},
      {"upstream connect error", "InvokerRuntimeError"},
  };
  for (const auto& c : cases) {
    json::value completion = {{"id", "gen-1"}, {"object", "chat.completion"}, {"choices", json::array{}},
                              {"error", c.error}};
    FakeServer server;
    server.route("POST", "/v1/chat/completions",
                 chat_completions({.completion = completion, .chunks = {delta_chunk({{"content", "x"}}), completion}}));
    auto invoker = make_invoker(server);
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.error) + (stream ? " streamed" : " plain"));
      EventLog log;
      lm::InvokeArgs args;
      if (stream) args.event_emitter = log.emitter;
      try {
        (void)run_task([&] { return invoker->invoke(std::string("Hi"), std::move(args)); });
        ADD_FAILURE() << "the call returned an output";
      } catch (const ex::BaseInvokerError& e) {
        EXPECT_EQ(e.class_name(), c.expected_class);
      }
    }
  }
}

TEST(ChatCompletionsFailureReply, EmptyOrNullErrorIsNoFailure) {
  for (json::value error : {json::value(nullptr), json::value(""), json::value(json::object{})}) {
    json::value completion = text_completion("fine");
    completion.as_object()["error"] = error;
    FakeServer server;
    server.route("POST", "/v1/chat/completions", chat_completions({.completion = completion}));
    auto invoker = make_invoker(server);
    EXPECT_EQ(run_task([&] { return invoker->invoke(std::string("Hi")); }).text(), "fine") << json::serialize(error);
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
