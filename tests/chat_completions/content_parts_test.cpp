// Replies whose message content is a list of parts, in the shape Mistral's reasoning models send
// them: the text parts are the answer, the thinking parts the thinking, plain and streamed alike.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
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

constexpr std::string_view kThinking =
    "The user asks for 2 + 2. Adding two and two gives four, so the answer is 4.";

json::value completion() {
  return json::parse(R"({"choices": [{"finish_reason": "stop", "index": 0, "message": {"content": [{"thinking":
      [{"text": ")" + std::string(kThinking) + R"(", "type": "text"}], "type": "thinking"},
      {"text": "2 + 2 = 4", "type": "text"}], "role": "assistant", "tool_calls": null}}], "created": 1757111400,
      "id": "9abe8b736bff46af8e979b52334a57cd", "model": "magistral-medium-latest", "object": "chat.completion",
      "usage": {"completion_tokens": 31, "prompt_tokens": 12, "total_tokens": 43}})");
}

// One stream chunk, framed as the service frames it.
std::string chunk(std::string_view delta, std::string_view finish = "null", std::string_view usage = "") {
  std::string out = R"(data: {"id":"c2f0d5a8b7e94e1f9a3b6c4d2e1f0a9b","object":"chat.completion.chunk",)"
                    R"("created":1757111402,"model":"magistral-medium-latest","choices":[{"index":0,"delta":)" +
                    std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + "}]";
  if (!usage.empty()) out += R"(,"usage":)" + std::string(usage);
  return out + "}\n\n";
}

std::string thinking_delta(std::string_view text) {
  return chunk(R"({"content":[{"type":"thinking","thinking":[{"type":"text","text":")" + std::string(text) +
               R"("}]}]})");
}

const std::vector<std::string> kThinkingPieces = {"The user asks for 2 + 2.", " Adding two and two gives four,",
                                                  " so the answer is 4."};

std::string stream() {
  std::string body = chunk(R"({"role":"assistant","content":""})");
  for (const auto& piece : kThinkingPieces) body += thinking_delta(piece);
  // The answer comes as a text part first, then as plain text.
  body += chunk(R"({"content":[{"type":"text","text":"2 + 2"}]})");
  body += chunk(R"({"content":" = 4"})");
  body += chunk(R"({"content":""})", R"("stop")", R"({"prompt_tokens":12,"total_tokens":43,"completion_tokens":31})");
  return body + "data: [DONE]\n\n";
}

void serve(FakeServer& server) {
  server.route("POST", "/v1/chat/completions", [](const qorv_test::RecordedRequest& request) {
    const json::value body = request.json();
    const json::value* streamed = body.as_object().if_contains("stream");
    if (streamed != nullptr && streamed->as_bool())
      return Reply::replay({.status = 200, .content_type = "text/event-stream", .body = stream()});
    return Reply::json(completion());
  });
}

std::shared_ptr<lm::OpenAIChatCompletionsLMInvoker> invoker_for(const FakeServer& server, bool thinking,
                                                                bool keep_raw = false) {
  lm::OpenAIChatCompletionsOptions options{.model_name = "magistral-medium-latest"};
  options.base.thinking = thinking;
  options.include_raw_response = keep_raw;
  return make_invoker(server, std::move(options));
}

TEST(ChatCompletionsContentParts, TextPartsAreTheAnswerAndThinkingPartsTheThinking) {
  FakeServer server;
  serve(server);
  auto thinking = invoker_for(server, true);
  const schema::LMOutput output =
      qorv_test::run_task([&] { return thinking->invoke(std::string("What is 2 + 2?")); });
  ASSERT_EQ(output.outputs.size(), 2u);
  ASSERT_EQ(output.thinkings().size(), 1u);
  EXPECT_EQ(output.thinkings()[0].thinking, kThinking);
  EXPECT_EQ(output.outputs[1].type, schema::LMOutputType::TEXT.value());
  EXPECT_EQ(output.text(), "2 + 2 = 4");
  ASSERT_TRUE(output.token_usage);
  EXPECT_EQ(output.token_usage->output_tokens, 31);

  // Without thinking asked for, the thinking parts are left out as reasoning fields are.
  auto without = invoker_for(server, false);
  const schema::LMOutput plain = qorv_test::run_task([&] { return without->invoke(std::string("What is 2 + 2?")); });
  ASSERT_EQ(plain.outputs.size(), 1u);
  EXPECT_EQ(plain.text(), "2 + 2 = 4");
}

TEST(ChatCompletionsContentParts, StreamedPartsGiveAThinkingBlockThenAResponseBlock) {
  FakeServer server;
  serve(server);
  std::vector<std::string> expected{"thinking_start:"};
  for (const auto& piece : kThinkingPieces) expected.push_back("thinking:" + piece);
  for (const char* event : {"thinking_end:", "response_start:", "response:2 + 2", "response: = 4", "response_end:"})
    expected.emplace_back(event);
  // Without raw chunks kept, chunks of plain text take the short way; with them, all are parsed.
  for (bool keep_raw : {false, true}) {
    SCOPED_TRACE(keep_raw);
    auto invoker = invoker_for(server, true, keep_raw);
    EventLog log;
    const schema::LMOutput output = qorv_test::run_task([&] {
      return invoker->invoke(std::string("What is 2 + 2?"), lm::InvokeArgs{.event_emitter = log.emitter});
    });
    EXPECT_EQ(log.summary(), expected);
    ASSERT_EQ(output.thinkings().size(), 1u);
    EXPECT_EQ(output.thinkings()[0].thinking, kThinking);
    EXPECT_EQ(output.text(), "2 + 2 = 4");
    ASSERT_TRUE(output.token_usage);
    EXPECT_EQ(output.token_usage->output_tokens, 31);
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
