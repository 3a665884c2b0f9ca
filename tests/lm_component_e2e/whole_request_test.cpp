// A whole request, from prompt values to output, through a request processor and a generic LM
// component against the fake Chat Completions server, replaying a recorded provider answer.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/component.hpp"
#include "qorv_zavodizod/request_processor.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace comp = qorv_zavodizod::component;
namespace rp = qorv_zavodizod::request_processor;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::Value;

// The first recorded non-streamed exchange; its request asks for "Reply with exactly SAFE.".
qorv_test::RecordedExchange safe_exchange() {
  for (const auto& exchange : qorv_test::load_recorded("chat_completions"))
    if (exchange.request_body && exchange.request_body->find("Reply with exactly SAFE.") != std::string::npos)
      return exchange;
  throw std::runtime_error("recorded exchange missing");
}

std::string model_id(const qorv_test::FakeServer& server) {
  return "openai-chat-completions/" + server.url("/v1") + ":openai.gpt-oss-safeguard-20b";
}

TEST(WholeRequest, ProcessorFromPromptValuesToOutput) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/chat/completions", qorv_test::Reply::replay(safe_exchange()));

  rp::LMRequestProcessorPtr processor = rp::build_lm_request_processor(
      model_id(server), Value("sk-test"), std::nullopt, "You answer tersely.", "Reply with exactly {word}.");
  auto bound = processor->with_trace_component_name("SafetyCheck");
  auto output = qorv_test::run_task([&] { return bound->process({.prompt_values = {{"word", "SAFE"}}}); });

  EXPECT_EQ(output.text(), "SAFE");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.header("authorization"), "Bearer sk-test");
  const auto body = request.json().as_object();
  EXPECT_EQ(body.at("model"), "openai.gpt-oss-safeguard-20b");
  const auto& messages = body.at("messages").as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("role"), "system");
  EXPECT_EQ(messages[1].at("role"), "user");
  EXPECT_NE(boost::json::serialize(messages[1]).find("Reply with exactly SAFE."), std::string::npos);
}

TEST(WholeRequest, GenericComponentFallsBackToASecondServer) {
  qorv_test::FakeServer failing;
  failing.route("POST", "/v1/chat/completions",
                qorv_test::Reply::json({{"error", {{"message", "overloaded"}, {"type", "server_error"}}}}, 503));
  qorv_test::FakeServer answering;
  answering.route("POST", "/v1/chat/completions", qorv_test::Reply::replay(safe_exchange()));

  auto primary = qorv_zavodizod::lm_invoker::build_lm_invoker(model_id(failing), Value("sk-test"));
  auto fallback = qorv_zavodizod::lm_invoker::build_lm_invoker(model_id(answering), Value("sk-test"));
  comp::GenericLMComponent component(primary, std::vector<comp::LMInvokerPtr>{fallback});
  qorv_core::testing::LogCapture logs;
  auto output = qorv_test::run_task([&] { return component.invoke("Reply with exactly SAFE."); });

  EXPECT_EQ(output.text(), "SAFE");
  EXPECT_EQ(failing.requests().size(), 1u);
  ASSERT_EQ(answering.requests().size(), 1u);
  const auto warnings = logs.messages({}, qorv_core::LogLevel::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Invoker 'openai-chat-completions/openai.gpt-oss-safeguard-20b' failed for slot "
                                      "'default' with "))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("Error. Falling back to next invoker.")) << warnings[0];
}

// A primary whose server does not answer within the invoker's time limit gives way to the
// fallback processor, with the processor cascade's warning naming the time-out.
TEST(WholeRequest, ProcessorCascadeMovesOnAfterATimeOut) {
  qorv_test::FakeServer slow;
  slow.route("POST", "/v1/chat/completions",
             qorv_test::Reply::replay(safe_exchange()).delayed(std::chrono::milliseconds(2000)));
  qorv_test::FakeServer answering;
  answering.route("POST", "/v1/chat/completions", qorv_test::Reply::replay(safe_exchange()));

  const AnyMap quick{{"retry_config", AnyMap{{"timeout", 0.2}}}};
  auto primary = rp::build_lm_request_processor(model_id(slow), Value("sk-test"), quick, "", "{q}");
  auto fallback = rp::build_lm_request_processor(model_id(answering), Value("sk-test"), std::nullopt, "", "{q}");
  rp::FallbackLMRequestProcessor cascade(primary->prompt_builder, primary->lm_invoker, {fallback});
  qorv_core::testing::LogCapture logs;
  auto output = qorv_test::run_task([&] { return cascade.process({.prompt_values = {{"q", "Reply with exactly SAFE."}}}); });

  EXPECT_EQ(output.text(), "SAFE");
  EXPECT_EQ(logs.messages("FallbackLMRequestProcessor", qorv_core::LogLevel::warning),
            std::vector<std::string>{"Processor 'openai-chat-completions/openai.gpt-oss-safeguard-20b' failed with "
                                     "TimeoutError. Falling back to next processor."});
  EXPECT_EQ(answering.requests().size(), 1u);
}

}  // namespace

}  // namespace QORV_UNITY_ID
