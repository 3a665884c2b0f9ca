// Groq's stream gives its usage only in its own "x_groq" member of the last chunk; the top-level
// usage, where a chunk has one, is read first.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace cc_test;
using qorv_test::FakeServer;
using qorv_test::Reply;

std::string chunk(std::string_view choices, std::string_view groq) {
  return R"(data: {"id":"chatcmpl-5f2c8a4e-1b7d-4c39-9e61-0a8d3f7b2c14","object":"chat.completion.chunk",)"
         R"("created":1752053112,"model":"llama-3.3-70b-versatile","system_fingerprint":"fp_3f3b593e33","choices":)" +
         std::string(choices) + R"(,"x_groq":)" + std::string(groq) + "}\n\n";
}

constexpr const char* kGroqUsage =
    R"({"queue_time":0.050344,"prompt_tokens":40,"prompt_time":0.002802,"completion_tokens":8,)"
    R"("completion_time":0.029090909,"total_tokens":48,"total_time":0.031892909})";

std::string stream(std::string_view top_level_usage) {
  std::string body = chunk(R"([{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,)"
                           R"("finish_reason":null}])",
                           R"({"id":"req_01k0b5r7tefsd8yq3cm2jh4w2x"})");
  body += chunk(R"([{"index":0,"delta":{"content":"Hello there!"},"logprobs":null,"finish_reason":null}])",
                R"({"id":"req_01k0b5r7tefsd8yq3cm2jh4w2x"})");
  std::string last = chunk(R"([{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}])",
                           std::string(R"({"id":"req_01k0b5r7tefsd8yq3cm2jh4w2x","usage":)") + kGroqUsage + "}");
  if (!top_level_usage.empty()) last.insert(last.size() - 3, R"(,"usage":)" + std::string(top_level_usage));
  return body + last + "data: [DONE]\n\n";
}

TEST(ChatCompletionsGroqUsage, AStreamsUsageIsReadFromXGroqWhenTheTopLevelHasNone) {
  const struct {
    const char* name;
    std::string top_level;
    std::int64_t input, output;
  } cases[] = {
      {"x_groq only", "", 40, 8},
      {"top-level null", "null", 40, 8},
      {"top-level first", R"({"prompt_tokens":41,"completion_tokens":9,"total_tokens":50})", 41, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.route("POST", "/v1/chat/completions",
                 Reply::replay({.status = 200, .content_type = "text/event-stream", .body = stream(c.top_level)}));
    lm::OpenAIChatCompletionsOptions options{.model_name = "llama-3.3-70b-versatile", .api_key = "gsk-test-key"};
    options.base_url = server.url("/v1");
    auto invoker = lm::OpenAIChatCompletionsLMInvoker::create(std::move(options));
    EventLog log;
    const schema::LMOutput output = qorv_test::run_task(
        [&] { return invoker->invoke(std::string("Hi"), lm::InvokeArgs{.event_emitter = log.emitter}); });
    EXPECT_EQ(output.text(), "Hello there!");
    ASSERT_TRUE(output.token_usage);
    EXPECT_EQ(output.token_usage->input_tokens, c.input);
    EXPECT_EQ(output.token_usage->output_tokens, c.output);
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
