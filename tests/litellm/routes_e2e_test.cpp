// The LiteLLM invoker end to end: through the completion layer to each provider's stand-in on the
// fake server, with the requests' headers and bodies and the outputs asserted.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "anthropic/fake_anthropic.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "provider_clients_openai/fake_chat.hpp"
#include "support.hpp"
#include "support/env_guard.hpp"
#include "support/events.hpp"
#include "support/tools.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace litellm_test;
using qorv_test::FakeServer;
using qorv_test::Reply;

TEST(LiteLLMOpenAIRoute, PlainCallSendsTheCallArgumentsAndReadsTheCompletion) {
  FakeServer server;
  json::value completion = openai_fake::text_completion("Hello there");
  completion.as_object()["choices"].as_array()[0].as_object()["message"].as_object()["reasoning_content"] = "hmm";
  server.route("POST", "/v1/chat/completions", openai_fake::chat_completions({.completion = completion}));
  // The variable's key stays with OpenAI's own host: an api_base of the settings takes a key given there.
  qorv_test::EnvGuard env("OPENAI_API_KEY", "sk-env-never-sent-here");
  Upstream upstream("openai", server, "/v1", std::string(kOpenAIKey));
  lm::LMInvokerOptions base;
  // Two kinds of setting side by side: the temperature has to reach the request body, the timeout
  // must not.
  base.default_hyperparameters = json::object{{"temperature", 0.5}, {"timeout", 20}};
  // Thinking without effort or kwargs adds nothing to the request, yet reasoning is read.
  base.thinking = true;
  auto invoker = make("openai/gpt-4o-mini", std::move(base));

  schema::LMOutput output =
      invoke(*invoker, std::vector<schema::Message>{schema::Message::system("Be brief."), schema::Message::user("Hi")});

  // Exactly one request, so the answer came without a retry or a second call, and the [0] below is
  // valid.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.path, "/v1/chat/completions");
  // The key given with the settings is the one sent, although the environment holds another.
  EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kOpenAIKey);
  // "timeout" is the layer's, not a request member.
  EXPECT_EQ(request.json(), json::parse(R"({"model": "gpt-4o-mini",
      "messages": [{"role": "system", "content": [{"type": "text", "text": "Be brief."}]},
                   {"role": "user", "content": [{"type": "text", "text": "Hi"}]}],
      "stream": false, "temperature": 0.5})"));
  EXPECT_EQ(output.text(), "Hello there");
  // The reasoning is read because thinking is on, even though the request body asserted above
  // shows no trace of that setting.
  ASSERT_EQ(output.thinkings().size(), 1u);
  EXPECT_EQ(output.thinkings()[0].thinking, "hmm");
  ASSERT_TRUE(output.token_usage.has_value());
  EXPECT_EQ(output.token_usage->input_tokens, 5);
  // The provider's raw response is not put into the metadata when nobody asked for it.
  EXPECT_FALSE(output.metadata.contains("raw_response"));
}

TEST(LiteLLMOpenAIRoute, StreamedCallAddsNoStreamOptionsAndAssemblesToolCalls) {
  // Two passes over the same scripted stream. The one difference is whether the caller supplies
  // stream_options, so the check on the body shows that the member comes from the caller alone.
  for (bool caller_options : {false, true}) {
    SCOPED_TRACE(caller_options ? "caller stream_options" : "none");
    FakeServer server;
    server.route("POST", "/v1/chat/completions",
                 openai_fake::chat_completions({.chunks = openai_fake::scripted_tool_stream()}));
    Upstream upstream("openai", server, "/v1", kOpenAIKey);
    lm::LMInvokerOptions base;
    base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool(), qorv_test::time_tool()};
    if (caller_options) base.default_hyperparameters = json::object{{"stream_options", {{"include_usage", true}}}};
    auto invoker = make("openai/gpt-4o-mini", std::move(base));
    qorv_test::EventCollector events;

    schema::LMOutput output = invoke(*invoker, std::string("Weather?"), {.event_emitter = events.emitter});

    // Uses at(0), so a call that never reached the server throws here instead of reading past the
    // end.
    const json::object body = server.requests().at(0).json().as_object();
    EXPECT_EQ(body.at("stream"), true);
    // Holds in both directions: absent when the caller gave none, kept when the caller did.
    EXPECT_EQ(body.contains("stream_options"), caller_options);
    EXPECT_EQ(body.at("tools").as_array().size(), 2u);
    // What the emitter received while the answer streamed, as against the assembled output checked
    // below.
    EXPECT_EQ(events.text("response"), "Let me check.");
    ASSERT_EQ(output.tool_calls().size(), 2u);
    EXPECT_EQ(output.tool_calls()[0].id, "call_a");
    // The arguments are compared as a parsed map, so the spacing and the order of the streamed
    // JSON do not matter.
    EXPECT_EQ(output.tool_calls()[0].args, (utils::AnyMap{{"city", "Paris"}}));
    EXPECT_EQ(output.tool_calls()[1].name, "get_time");
    ASSERT_TRUE(output.token_usage.has_value());
    // Usage is expected in both passes, so it is read whenever the chunks carry it, also when the
    // request did not ask for it.
    EXPECT_EQ(output.token_usage->output_tokens, 9);
  }
}

TEST(LiteLLMOpenAIRoute, ResponseSchemaWithAnEmitterCallsWithoutStreaming) {
  FakeServer server;
  server.route("POST", "/v1/chat/completions",
               openai_fake::chat_completions({.completion = openai_fake::text_completion(R"({"city": "Paris"})")}));
  Upstream upstream("openai", server, "/v1", kOpenAIKey);
  lm::LMInvokerOptions base;
  // The schema's title is needed further down: it becomes the name inside the response_format that
  // is sent.
  base.response_schema = json::object{{"title", "Place"},
                                      {"type", "object"},
                                      {"properties", {{"city", {{"type", "string"}}}}},
                                      {"required", json::array{"city"}}};
  auto invoker = make("openai/gpt-4o-mini", std::move(base));
  qorv_test::EventCollector events;

  // An emitter is passed, which would otherwise make this a streamed call. The response schema
  // takes precedence, and the body says "stream": false.
  schema::LMOutput output = invoke(*invoker, std::string("Where?"), {.event_emitter = events.emitter});

  const json::object body = server.requests().at(0).json().as_object();
  EXPECT_EQ(body.at("stream"), false);
  EXPECT_EQ(body.at("response_format").at("type"), "json_schema");
  EXPECT_EQ(body.at("response_format").at("json_schema").at("name"), "Place");
  // The answer's text is JSON that fits the schema, and it comes back as one structured output.
  ASSERT_EQ(output.structured_outputs().size(), 1u);
}

// Covers one full round: chat-style messages and parameters go out in the Messages API's form, and
// its reply comes back as the output that the other routes give.
TEST(LiteLLMAnthropicRoute, PlainCallIsConvertedBothWays) {
  FakeServer server;
  // One block of each kind that the output separates: thinking, text and a tool call. The null
  // cache count has to be read as nothing, not as an error.
  json::value reply = anthropic_fake::message(
      json::array{{{"type", "thinking"}, {"thinking", "Paris it is."}, {"signature", "sig"}},
                  anthropic_fake::text_block("Checking."),
                  {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"}, {"input", {{"city", "Paris"}}}}},
      json::object{{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 4},
                   {"cache_creation_input_tokens", nullptr}},
      "tool_use");
  server.route("POST", "/v1/messages", Reply::json(reply));
  Upstream upstream("anthropic", server, "", kAnthropicKey);
  lm::LMInvokerOptions base;
  base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
  // Each of the last two changes its form on the way out: the single stop string becomes a
  // one-element stop_sequences list, and the low effort becomes a thinking budget of 1024 tokens.
  base.default_hyperparameters = json::object{{"temperature", 0.2}, {"stop", "END"}, {"reasoning_effort", "low"}};
  base.thinking = true;
  auto invoker = make("anthropic/claude-test", std::move(base));

  // The earlier call and its result share the id "toolu_0". This pairing has to survive as the
  // tool_use id and the tool_use_id in the request.
  schema::ToolCall earlier{.id = "toolu_0", .name = "get_weather", .args = utils::AnyMap{{"city", "Rome"}}};
  schema::ToolResult result;
  result.id = "toolu_0";
  result.output = "sunny";
  schema::LMOutput output = invoke(*invoker, std::vector<schema::Message>{
                                                 schema::Message::system("Be brief."),
                                                 schema::Message::user("Weather in Rome, then Paris?"),
                                                 schema::Message::assistant(earlier),
                                                 schema::Message::user(result),
                                             });

  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.path, "/v1/messages");
  EXPECT_EQ(request.header("x-api-key"), kAnthropicKey);
  // The key travels in x-api-key alone; no bearer header may go with it.
  EXPECT_FALSE(request.header("authorization").has_value());
  const json::object body = request.json().as_object();
  EXPECT_EQ(body.at("model"), "claude-test");
  // The system message leaves the message list and becomes a member of its own, so the messages
  // compared below start with the user's turn.
  EXPECT_EQ(body.at("system"), "Be brief.");
  // The caller set no limit, yet one is sent: the Messages API requires max_tokens, and the route
  // fills in 4096.
  EXPECT_EQ(body.at("max_tokens"), 4096);
  EXPECT_EQ(body.at("stop_sequences"), json::parse(R"(["END"])"));
  EXPECT_EQ(body.at("thinking"), json::parse(R"({"type": "enabled", "budget_tokens": 1024})"));
  EXPECT_EQ(body.at("messages"), json::parse(R"([
      {"role": "user", "content": [{"type": "text", "text": "Weather in Rome, then Paris?"}]},
      {"role": "assistant", "content": [{"type": "tool_use", "id": "toolu_0", "name": "get_weather",
                                         "input": {"city": "Rome"}}]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_0", "content": "sunny"}]}])"));
  const json::object& tool = body.at("tools").at(0).as_object();
  EXPECT_EQ(tool.at("name"), "get_weather");
  // The tool's schema goes over unchanged under the name input_schema.
  EXPECT_EQ(tool.at("input_schema"), json::value(qorv_test::weather_tool().input_schema));
  // The effort was turned into the thinking member, so its original name must not be sent as well.
  EXPECT_FALSE(body.contains("reasoning_effort"));

  EXPECT_EQ(output.text(), "Checking.");
  ASSERT_EQ(output.thinkings().size(), 1u);
  EXPECT_EQ(output.thinkings()[0].thinking, "Paris it is.");
  ASSERT_EQ(output.tool_calls().size(), 1u);
  EXPECT_EQ(output.tool_calls()[0].id, "toolu_1");
  EXPECT_EQ(output.tool_calls()[0].args, (utils::AnyMap{{"city", "Paris"}}));
  // The provider's "tool_use" is translated into the Chat Completions word for the same ending.
  EXPECT_EQ(output.finish_details, (utils::AnyMap{{"finish_reason", "tool_calls"}}));
  ASSERT_TRUE(output.token_usage.has_value());
  // The cached tokens are counted into the input: 10 + 4 = 14, with the null cache creation adding
  // nothing. The 4 is also kept apart in the details.
  EXPECT_EQ(output.token_usage->input_tokens, 14);
  EXPECT_EQ(output.token_usage->output_tokens, 5);
  EXPECT_EQ(output.token_usage->input_token_details->cached_tokens, 4);
}

TEST(LiteLLMAnthropicRoute, StreamedEventsBecomeChunks) {
  FakeServer server;
  namespace af = anthropic_fake;
  // The tool's input arrives in two pieces, {"city": and "Paris"}, which are valid JSON only when
  // joined. The empty input in the block's start must not be taken for the final arguments.
  std::vector<json::value> blocks{
      af::block_start(0, {{"type", "text"}, {"text", ""}}),
      af::text_delta(0, "Let me "),
      af::text_delta(0, "check."),
      af::block_stop(0),
      af::block_start(1, {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"}, {"input", json::object{}}}),
      af::block_delta(1, {{"type", "input_json_delta"}, {"partial_json", "{\"city\": "}}),
      af::block_delta(1, {{"type", "input_json_delta"}, {"partial_json", "\"Paris\"}"}}),
      af::block_stop(1),
  };
  server.route("POST", "/v1/messages", Reply::sse(af::frames(af::stream_events(std::move(blocks), 12, 7, "tool_use"))));
  Upstream upstream("anthropic", server, "", kAnthropicKey);
  lm::LMInvokerOptions base;
  base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
  auto invoker = make("anthropic/claude-test", std::move(base));
  qorv_test::EventCollector events;

  schema::LMOutput output = invoke(*invoker, std::string("Weather?"), {.event_emitter = events.emitter});

  EXPECT_EQ(server.requests().at(0).json().at("stream"), true);
  // The emitter and the final output must agree: "Let me " and "check." join to the same text in
  // both, and the tool's input does not leak into the response events.
  EXPECT_EQ(events.text("response"), "Let me check.");
  EXPECT_EQ(output.text(), "Let me check.");
  ASSERT_EQ(output.tool_calls().size(), 1u);
  EXPECT_EQ(output.tool_calls()[0].id, "toolu_1");
  EXPECT_EQ(output.tool_calls()[0].args, (utils::AnyMap{{"city", "Paris"}}));
  EXPECT_EQ(output.finish_details, (utils::AnyMap{{"finish_reason", "tool_calls"}}));
  ASSERT_TRUE(output.token_usage.has_value());
  // The 12 and 7 are the counts given to stream_events above, so the usage is carried through the
  // conversion to chunks.
  EXPECT_EQ(output.token_usage->input_tokens, 12);
  EXPECT_EQ(output.token_usage->output_tokens, 7);
}

TEST(LiteLLMAnthropicRoute, ImagesGoAsSourcesAndAudioIsRefused) {
  FakeServer server;
  server.route("POST", "/v1/messages", Reply::json(anthropic_fake::message({anthropic_fake::text_block("A cat.")})));
  Upstream upstream("anthropic", server, "", kAnthropicKey);
  auto invoker = make("anthropic/claude-test");
  // Twelve bytes: the eight of the PNG signature and four '0' characters. That makes sixteen
  // base64 characters without padding, "iVBORw0KGgowMDAw" in the expected body.
  auto image = schema::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n0000", 12), "a.png");
  image->mime_type = "image/png";
  // This attachment has both data and a URL. The URL is what is sent, as a source of type "url",
  // and the data "i" does not appear in the body.
  auto image_url = std::make_shared<schema::attachment::URLAttachment>(schema::Attachment::Fields{
      .data = "i", .filename = "i.jpg", .mime_type = "image/jpeg", .extension = "jpg", .url = "https://x/i.jpg"});

  EXPECT_EQ(invoke(*invoker, std::vector<schema::MessageContent>{std::string("What is it?"), image, image_url}).text(),
            "A cat.");
  const json::value body = server.requests().at(0).json();
  // The parts keep the order in which they were given, and each mime type of inline data becomes
  // the source's media_type.
  EXPECT_EQ(body.at("messages"), json::parse(R"([{"role": "user", "content": [
      {"type": "text", "text": "What is it?"},
      {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgowMDAw"}},
      {"type": "image", "source": {"type": "url", "url": "https://x/i.jpg"}}]}])"));

  // The type is set by hand, as for the image above, so the refusal follows from the audio type
  // and not from a type left undetermined.
  auto audio = schema::Attachment::from_bytes("RIFFdata", "a.wav");
  audio->mime_type = "audio/wav";
  audio->extension = "wav";
  std::exception_ptr error;
  try {
    invoke(*invoker, std::vector<schema::MessageContent>{audio});
  } catch (...) {
    error = std::current_exception();
  }
  EXPECT_EQ(raw_kind(error), "litellm.BadRequestError");
  // Still the one request of the image call, so the audio was refused before anything was sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(LiteLLMAnthropicRoute, ParametersWithoutAnEquivalentAreRefusedBeforeAnyRequest) {
  FakeServer server;
  // No route is registered on this server, since the call has to fail before it gets that far.
  Upstream upstream("anthropic", server, "", kAnthropicKey);
  lm::LMInvokerOptions base;
  // Both parameters are valid for Chat Completions but have no counterpart in the Messages API.
  // They are refused, not silently dropped.
  base.default_hyperparameters = json::object{{"logprobs", true}, {"seed", 3}};
  auto invoker = make("anthropic/claude-test", std::move(base));
  std::exception_ptr error;
  try {
    invoke(*invoker, std::string("Hi"));
  } catch (...) {
    error = std::current_exception();
  }
  // The same failure is looked at on two levels: the kind that the completion layer raised, and
  // the invoker's own class that callers catch.
  EXPECT_EQ(raw_kind(error), "litellm.UnsupportedParamsError");
  EXPECT_EQ(error_class_of([&] { std::rethrow_exception(error); }), "ProviderInvalidArgsError");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace

}  // namespace QORV_UNITY_ID
