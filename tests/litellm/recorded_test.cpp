// Recorded real Messages API exchanges replayed through the anthropic route: each answer gives the
// same text, tool calls and usage as through the native Anthropic invoker, and each recorded
// failure a coded error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "anthropic/fake_anthropic.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support.hpp"
#include "support/events.hpp"
#include "support/recorded_replay.hpp"
#include "support/tools.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace litellm_test;
using qorv_test::FakeServer;
using qorv_test::Reply;
namespace ex = qorv_zavodizod::exceptions;

struct Outcome {
  std::optional<schema::LMOutput> output;
  std::exception_ptr error;
};

std::string joined_text(const schema::LMOutput& output) {
  std::string out;
  for (const auto& text : output.texts()) out += text;
  return out;
}

Outcome call(lm::BaseLMInvoker& invoker, bool stream) {
  Outcome out;
  qorv_test::EventCollector events;
  lm::InvokeArgs args;
  if (stream) args.event_emitter = events.emitter;
  try {
    out.output = invoke(invoker, std::string("Hi"), std::move(args));
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

TEST(LiteLLMRecorded, AnthropicAnswersMatchTheNativeInvoker) {
  const auto exchanges = qorv_test::load_recorded("anthropic_messages");
  ASSERT_FALSE(exchanges.empty());
  int answers = 0, streams = 0, failures = 0;
  for (const auto& exchange : exchanges) {
    SCOPED_TRACE(exchange.source);
    FakeServer server;
    server.route(exchange.method, exchange.path.substr(0, exchange.path.find('?')), Reply::replay(exchange));
    const bool stream = exchange.content_type.starts_with("text/event-stream");
    Upstream upstream("anthropic", server, "", kAnthropicKey);

    // With a tool, so that plain answers read their tool calls (the Chat Completions reading skips
    // them for an invoker without tools).
    lm::AnthropicLMInvoker::Options native_options;
    native_options.base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
    auto native = anthropic_fake::make(server, std::move(native_options));
    const Outcome expected = call(*native, stream);
    lm::LMInvokerOptions base;
    base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
    const Outcome got = call(*make("anthropic/claude-test", std::move(base)), stream);

    if (exchange.status >= 400) {
      ++failures;
      ASSERT_TRUE(got.error);
      EXPECT_NE(error_class_of([&] { std::rethrow_exception(got.error); }).find("Error"), std::string::npos)
          << qorv_test::describe_error(got.error);
      continue;
    }
    ASSERT_FALSE(expected.error) << qorv_test::describe_error(expected.error);
    ASSERT_FALSE(got.error) << qorv_test::describe_error(got.error);
    ++(stream ? streams : answers);
    EXPECT_EQ(joined_text(*got.output), joined_text(*expected.output));
    const auto got_calls = got.output->tool_calls();
    const auto expected_calls = expected.output->tool_calls();
    ASSERT_EQ(got_calls.size(), expected_calls.size());
    for (std::size_t i = 0; i < got_calls.size(); ++i) {
      EXPECT_EQ(got_calls[i].id, expected_calls[i].id);
      EXPECT_EQ(got_calls[i].args, expected_calls[i].args);
    }
    ASSERT_EQ(got.output->token_usage.has_value(), expected.output->token_usage.has_value());
    if (expected.output->token_usage) {
      EXPECT_EQ(got.output->token_usage->input_tokens, expected.output->token_usage->input_tokens);
      EXPECT_EQ(got.output->token_usage->output_tokens, expected.output->token_usage->output_tokens);
    }
  }
  EXPECT_GT(answers, 0);
  EXPECT_GT(streams, 0);
  EXPECT_GT(failures, 0);
}

}  // namespace

}  // namespace QORV_UNITY_ID
