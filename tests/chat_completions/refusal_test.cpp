// A refusal in the shape the service sends it: the plain reply's message.refusal and the same
// refusal streamed as delta.refusal give the same output, and the stream reaches the caller as one
// response block.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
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

const std::vector<std::string> kPieces = {"I'm", " sorry", ",", " but", " I", " can't", " help", " with", " that",
                                          " request", "."};

std::string refusal_text() {
  std::string out;
  for (const auto& piece : kPieces) out += piece;
  return out;
}

// One stream chunk, framed as the service frames it.
std::string chunk(std::string_view choices, std::string_view usage = "null") {
  return std::string(R"(data: {"id":"chatcmpl-E5Tq9rVbX0refusal","object":"chat.completion.chunk",)") +
         R"("created":1784731022,"model":"gpt-4o-2024-08-06","service_tier":"default",)" +
         R"("system_fingerprint":"fp_a288987b44","choices":)" + std::string(choices) + R"(,"usage":)" +
         std::string(usage) + R"(,"obfuscation":"q1Zk"})" + "\n\n";
}

std::string refusal_stream() {
  std::string body =
      chunk(R"([{"index":0,"delta":{"role":"assistant","content":null,"refusal":""},"logprobs":null,"finish_reason":null}])");
  for (const auto& piece : kPieces)
    body += chunk(R"([{"index":0,"delta":{"refusal":)" + json::serialize(json::string(piece)) +
                  R"(},"logprobs":null,"finish_reason":null}])");
  body += chunk(R"([{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}])");
  body += chunk("[]", R"({"prompt_tokens":21,"completion_tokens":12,"total_tokens":33,"prompt_tokens_details":)"
                      R"({"cached_tokens":0,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,)"
                      R"("audio_tokens":0,"accepted_prediction_tokens":0,"rejected_prediction_tokens":0}})");
  return body + "data: [DONE]\n\n";
}

json::value refusal_completion() {
  return json::parse(R"({"id":"chatcmpl-E5Tq9rVbX0refusal","object":"chat.completion","created":1784731022,
    "model":"gpt-4o-2024-08-06","choices":[{"index":0,"message":{"role":"assistant","content":null,
    "refusal":)" + json::serialize(json::string(refusal_text())) + R"(,"annotations":[]},"logprobs":null,
    "finish_reason":"stop"}],"usage":{"prompt_tokens":21,"completion_tokens":12,"total_tokens":33},
    "service_tier":"default","system_fingerprint":"fp_a288987b44"})");
}

TEST(ChatCompletionsRefusal, StreamedRefusalGivesThePlainOutputAndOneResponseBlock) {
  FakeServer server;
  server.route("POST", "/v1/chat/completions", [](const qorv_test::RecordedRequest& request) {
    if (request.json().at("stream").as_bool())
      return Reply::replay({.status = 200, .content_type = "text/event-stream; charset=utf-8", .body = refusal_stream()});
    return Reply::json(refusal_completion());
  });

  lm::OpenAIChatCompletionsOptions plain_options;
  auto plain = make_invoker(server, std::move(plain_options));
  const schema::LMOutput standard =
      qorv_test::run_task([&] { return plain->invoke(std::string("Who is this?"), lm::InvokeArgs{}); });
  ASSERT_EQ(standard.outputs.size(), 1u);
  EXPECT_EQ(standard.text(), refusal_text());

  std::vector<std::string> expected_events{"response_start:"};
  for (const auto& piece : kPieces) expected_events.push_back("response:" + piece);
  expected_events.push_back("response_end:");

  // Without raw chunks kept, common chunks are read without a JSON document; with them, in full.
  for (bool keep_raw : {false, true}) {
    SCOPED_TRACE(keep_raw);
    lm::OpenAIChatCompletionsOptions options;
    options.include_raw_response = keep_raw;
    auto invoker = make_invoker(server, std::move(options));
    EventLog log;
    const schema::LMOutput streamed = qorv_test::run_task(
        [&] { return invoker->invoke(std::string("Who is this?"), lm::InvokeArgs{.event_emitter = log.emitter}); });

    ASSERT_EQ(streamed.outputs.size(), standard.outputs.size());
    EXPECT_EQ(streamed.texts(), standard.texts());
    ASSERT_TRUE(streamed.token_usage);
    EXPECT_EQ(streamed.token_usage->output_tokens, 12);
    EXPECT_EQ(log.summary(), expected_events);
    const std::string id = log.events->front().id.value_or("");
    EXPECT_FALSE(id.empty());
    for (const auto& event : *log.events) EXPECT_EQ(event.id.value_or(""), id) << event.type;
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
