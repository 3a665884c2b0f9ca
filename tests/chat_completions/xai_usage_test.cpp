// xAI's Chat Completions usage counts reasoning beside the completion (total = prompt +
// completion + reasoning): its output is the sum, with the reasoning kept as thinking tokens,
// whatever host the reply comes through. A reply whose total counts reasoning in the completion,
// and one without a total away from xAI's hosts, keep the rule that thinking beyond the output is
// invalid usage.
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "qorv_core/net/http.hpp"
#include "support.hpp"
#include "support/run_task.hpp"
#include "test_peer.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace cc_test;
using qorv_test::FakeServer;
using qorv_test::Reply;

// Checks how token usage is read when a reply reports reasoning tokens. The first two tests go
// through a fake server: serve() answers with completion() or stream() depending on the request's
// `stream` flag, and run() makes the call, so both forms must yield the same counts from this one
// usage sample. The last test skips the network and hands parsed replies to the output step, with
// the host given only by the invoker's base URL. The sample's total fits only when reasoning is
// added: 13 + 1 + 228 = 242.
constexpr const char* kUsage =
    R"({"prompt_tokens":13,"completion_tokens":1,"total_tokens":242,"prompt_tokens_details":{"text_tokens":13,)"
    R"("audio_tokens":0,"image_tokens":0,"cached_tokens":6},"completion_tokens_details":{"reasoning_tokens":228,)"
    R"("audio_tokens":0,"accepted_prediction_tokens":0,"rejected_prediction_tokens":0},"num_sources_used":0})";

// The usage text is spliced in as raw JSON, so kUsage must remain one complete object or the parse
// throws.
json::value completion() {
  return json::parse(std::string(R"({"id":"5b9e0c1d-7a2f-4e3b-9c8d-1f2a3b4c5d6e","object":"chat.completion",
      "created":1752053112,"model":"grok-3-mini","choices":[{"index":0,"message":{"role":"assistant","content":"4",
      "reasoning_content":"Two plus two is four.","refusal":null},"finish_reason":"stop"}],"usage":)") +
                     kUsage + R"(,"system_fingerprint":"fp_6b4b2cd2a5"})");
}

// Builds one server-sent event, which the blank line at the end terminates. Both arguments are
// pasted in as raw JSON, and an empty `usage` leaves the key out instead of sending null.
std::string chunk(std::string_view choices, std::string_view usage = "") {
  std::string out = R"(data: {"id":"5b9e0c1d-7a2f-4e3b-9c8d-1f2a3b4c5d6e","object":"chat.completion.chunk",)"
                    R"("created":1752053112,"model":"grok-3-mini","choices":)" +
                    std::string(choices);
  if (!usage.empty()) out += R"(,"usage":)" + std::string(usage);
  return out + R"(,"system_fingerprint":"fp_6b4b2cd2a5"})" + "\n\n";
}

// The three reasoning pieces join to the same sentence that completion() carries, and the answer
// follows as its own chunk.
std::string stream() {
  std::string body;
  for (const char* piece : {"Two plus", " two is", " four."})
    body += chunk(std::string(R"([{"index":0,"delta":{"reasoning_content":")") + piece + R"(","role":"assistant"}}])");
  body += chunk(R"([{"index":0,"delta":{"content":"4","role":"assistant"}}])");
  // Usage rides only on this finishing chunk, whose content is empty, so the counts arrive after
  // all the text.
  body += chunk(R"([{"index":0,"delta":{"content":"","role":"assistant"},"finish_reason":"stop"}])", kUsage);
  return body + "data: [DONE]\n\n";
}

void serve(FakeServer& server) {
  server.route("POST", "/v1/chat/completions", [](const qorv_test::RecordedRequest& request) {
    const json::value body = request.json();
    // A request without the `stream` key gives null here and gets the plain JSON reply, the same
    // as `stream: false`.
    const json::value* streamed = body.as_object().if_contains("stream");
    if (streamed != nullptr && streamed->as_bool())
      return Reply::replay({.status = 200, .content_type = "text/event-stream", .body = stream()});
    return Reply::json(completion());
  });
}

lm::OpenAIChatCompletionsOptions options_at(std::string base_url) {
  lm::OpenAIChatCompletionsOptions options{.model_name = "grok-3-mini", .api_key = "xai-test-key"};
  options.base_url = std::move(base_url);
  options.base.thinking = true;
  return options;
}

// Passing an emitter is what asks for a streamed reply; the collected events themselves are not
// checked. The log is declared outside the task so that the emitter stays valid for the whole
// call.
schema::LMOutput run(const std::shared_ptr<lm::OpenAIChatCompletionsLMInvoker>& invoker, bool streamed) {
  EventLog log;
  return qorv_test::run_task([&] {
    return invoker->invoke(std::string("What is 2 + 2?"),
                           lm::InvokeArgs{.event_emitter = streamed ? log.emitter : nullptr});
  });
}

// The fake server speaks TLS as api.x.ai, and the transport made from its client options brings
// the calls to it. The invoker can thus keep xAI's own base URL while the test stays local.
TEST(ChatCompletionsXaiUsage, OutputCountsTheReasoningBesideTheCompletion) {
  FakeServer server(FakeServer::Options{.tls = true, .hosts = {"api.x.ai"}});
  serve(server);
  auto transport = std::make_shared<qorv_core::net::HttpClient>(server.client_options({"api.x.ai"}));
  lm::OpenAIChatCompletionsOptions options = options_at("https://api.x.ai/v1");
  // The prepared transport goes in through `model_kwargs`; without it the invoker would have no
  // link between the xAI host name and the fake server.
  options.model_kwargs = utils::AnyMap{{"http_client", utils::Value::object(transport)}};
  auto invoker = lm::OpenAIChatCompletionsLMInvoker::create(std::move(options));
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    const schema::LMOutput output = run(invoker, streamed);
    EXPECT_EQ(output.text(), "4");
    ASSERT_TRUE(output.token_usage);
    EXPECT_EQ(output.token_usage->input_tokens, 13);
    // The output is 1 completion token + 228 reasoning tokens = 229. The details below split it
    // again into 228 thinking and 1 response.
    EXPECT_EQ(output.token_usage->output_tokens, 229);
    EXPECT_EQ(output.token_usage->input_token_details->cached_tokens, 6);
    EXPECT_EQ(output.token_usage->output_token_details->thinking_tokens, 228);
    EXPECT_EQ(output.token_usage->output_token_details->response_tokens, 1);
    // The status key is present when usage was rejected, so its absence shows that the counts were
    // accepted.
    EXPECT_EQ(output.metadata.find("qorv.usage.status"), nullptr);
  }
  // `rfind` with position 0 is a prefix test, so a query string after the path would still pass.
  EXPECT_EQ(server.requests().front().target.rfind("/v1/chat/completions", 0), 0u);
}

// The same replies through a loopback relay in front of xAI.
TEST(ChatCompletionsXaiUsage, ARelayedReplyCountsAsItsTotalSays) {
  FakeServer server;
  serve(server);
  // This base URL is not an xAI host, so the total of 242 is the only sign that reasoning stands
  // beside the completion.
  auto invoker = lm::OpenAIChatCompletionsLMInvoker::create(options_at(server.url("/v1")));
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    const schema::LMOutput output = run(invoker, streamed);
    ASSERT_TRUE(output.token_usage);
    EXPECT_EQ(output.token_usage->output_tokens, 229);
    EXPECT_EQ(output.token_usage->output_token_details->thinking_tokens, 228);
    EXPECT_EQ(output.metadata.find("qorv.usage.status"), nullptr);
  }
}

// Each row pairs a host with a usage object. The total decides when it matches one of the two
// sums: with 9, 120 and 64, a total of 193 gives 184 and 129 gives 120. With 9, 1 and 228, a total
// of 300 matches neither 238 nor 10, so the host decides. The row with 238.0 shows that a
// fractional number is not taken as a matching total. Subdomains of api.x.ai count as xAI, but
// x.ai.example.com does not.
TEST(ChatCompletionsXaiUsage, TheTotalElseTheHostSaysHowTheReplyCounts) {
  struct Case {
    const char* base_url;
    const char* usage;
    // Rows without a value are those where 228 thinking tokens would exceed an output of 1. In the
    // rows with a missing field, that field adds nothing: 7 without reasoning, 5 without a
    // completion count.
    std::optional<std::int64_t> output;  // none: the usage is invalid
  } cases[] = {
      {"https://api.x.ai/v1", R"({"prompt_tokens":9,"completion_tokens":120,"completion_tokens_details":
         {"reasoning_tokens":64}})", 184},
      {"https://us-east-1.api.x.ai/v1/", R"({"prompt_tokens":9,"completion_tokens":1,"completion_tokens_details":
         {"reasoning_tokens":228}})", 229},
      {"https://api.x.ai/v1", R"({"prompt_tokens":9,"completion_tokens":7})", 7},
      {"https://api.x.ai/v1", R"({"prompt_tokens":9,"completion_tokens_details":{"reasoning_tokens":5}})", 5},
      // Elsewhere reasoning is part of the completion.
      {"https://api.example.com/v1", R"({"prompt_tokens":9,"completion_tokens":120,"completion_tokens_details":
         {"reasoning_tokens":64}})", 120},
      {"https://api.example.com/v1", R"({"prompt_tokens":9,"completion_tokens":1,"completion_tokens_details":
         {"reasoning_tokens":228}})", std::nullopt},
      {"https://x.ai.example.com/v1", R"({"prompt_tokens":9,"completion_tokens":1,"completion_tokens_details":
         {"reasoning_tokens":228}})", std::nullopt},
      // A total of prompt + completion + reasoning counts the reasoning beside the completion anywhere.
      {"https://gateway.example.com/v1", R"({"prompt_tokens":9,"completion_tokens":1,"total_tokens":238,
         "completion_tokens_details":{"reasoning_tokens":228}})", 229},
      {"http://127.0.0.1:8080/v1", R"({"prompt_tokens":9,"completion_tokens":120,"total_tokens":193,
         "completion_tokens_details":{"reasoning_tokens":64}})", 184},
      // A total of prompt + completion counts it in the completion, on xAI's hosts too.
      {"https://gateway.example.com/v1", R"({"prompt_tokens":9,"completion_tokens":120,"total_tokens":129,
         "completion_tokens_details":{"reasoning_tokens":64}})", 120},
      {"https://api.x.ai/v1", R"({"prompt_tokens":9,"completion_tokens":120,"total_tokens":129,
         "completion_tokens_details":{"reasoning_tokens":64}})", 120},
      // A total that shows neither leaves the host to say.
      {"https://api.x.ai/v1", R"({"prompt_tokens":9,"completion_tokens":1,"total_tokens":300,
         "completion_tokens_details":{"reasoning_tokens":228}})", 229},
      {"https://gateway.example.com/v1", R"({"prompt_tokens":9,"completion_tokens":1,"total_tokens":300,
         "completion_tokens_details":{"reasoning_tokens":228}})", std::nullopt},
      {"https://gateway.example.com/v1", R"({"prompt_tokens":9,"completion_tokens":1,"total_tokens":238.0,
         "completion_tokens_details":{"reasoning_tokens":228}})", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same checks.
    SCOPED_TRACE(std::string(c.base_url) + " " + c.usage);
    auto invoker = lm::OpenAIChatCompletionsLMInvoker::create(options_at(c.base_url));
    const json::value reply = json::parse(std::string(R"({"choices":[{"message":{"content":"4"}}],"usage":)") +
                                          c.usage + "}");
    // Calling the step directly lets the table name arbitrary hosts without contacting them.
    const schema::LMOutput output = lm::ChatCompletionsTestPeer::_process_standard_output(*invoker, reply);
    if (c.output) {
      ASSERT_TRUE(output.token_usage);
      EXPECT_EQ(output.token_usage->output_tokens, *c.output);
    } else {
      // Invalid usage does not fail the reply: the output is still returned, with no usage and a
      // status in its metadata.
      EXPECT_FALSE(output.token_usage);
      EXPECT_EQ(*output.metadata.find("qorv.usage.status"), utils::Value("invalid"));
    }
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
