// The converted routes of the completion layer end to end: "gemini/" and "vertex_ai/" through the
// Google client, "bedrock/" through the Converse road, each against its stand-in with the bodies
// asserted, plain and streamed, a tool round trip and translated errors.
#include <map>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "anthropic/fake_anthropic.hpp"
#include "bedrock/fake_bedrock.hpp"
#include "google/support.hpp"
#include "support/provider_schema_check.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "support.hpp"
#include "support/env_guard.hpp"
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

constexpr const char* kGeminiKey = "AIza-call-key-77";

// `body` against the entry `def` of a provider's published request schema
// (fixtures/provider-schemas/<file>).
::testing::AssertionResult matches_published(const std::string& file, const std::string& def, const json::value& body) {
  using qorv_test::ProviderSchema;
  static const std::map<std::string, ProviderSchema> schemas{
      {"anthropic/messages.schema.json", ProviderSchema::anthropic},
      {"bedrock/converse.schema.json", ProviderSchema::bedrock},
      {"gemini/generative-language.schema.json", ProviderSchema::gemini},
      {"gemini/vertex.schema.json", ProviderSchema::vertex}};
  return qorv_test::matches_provider_schema(schemas.at(file), def, body);
}

json::value gemini_reply(json::array parts, const char* finish = "STOP") {
  return json::object{{"candidates", json::array{{{"content", {{"role", "model"}, {"parts", std::move(parts)}}},
                                                  {"finishReason", finish},
                                                  {"index", 0}}}},
                      {"usageMetadata",
                       {{"promptTokenCount", 11}, {"candidatesTokenCount", 4}, {"thoughtsTokenCount", 2},
                        {"totalTokenCount", 17}}},
                      {"modelVersion", "gemini-2.0-flash"},
                      {"responseId", "resp-1"}};
}

lm::InvokeArgs gemini_args(const FakeServer& server, int max_calls = 1) {
  lm::InvokeArgs args;
  args.hyperparameters = json::object{{"api_base", server.url()}, {"api_key", kGeminiKey}, {"max_tokens", 64}};
  args.max_calls = max_calls;
  return args;
}

TEST(LiteLLMGeminiRoute, ToolRoundTripIsConvertedBothWays) {
  FakeServer server;
  const std::string path = "/v1beta/models/gemini-2.0-flash:generateContent";
  server.route("POST", path,
               std::vector<Reply>{
                   Reply::json(gemini_reply(json::array{
                       {{"text", "Planning."}, {"thought", true}},
                       {{"functionCall", {{"name", "get_weather"}, {"args", {{"city", "Paris"}}}}},
                        {"thoughtSignature", "c2lnLTE="}}})),
                   Reply::json(gemini_reply(json::array{{{"text", "Sunny, "}}, {{"text", "22 degrees."}}})),
               });
  lm::LMInvokerOptions base;
  base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
  auto invoker = make("gemini/gemini-2.0-flash", std::move(base));

  lm::InvokeArgs args = gemini_args(server, 2);
  args.hyperparameters->emplace("extra_headers", json::object{{"X-Trace", "g-1"}});
  schema::LMOutput output = invoke(
      *invoker, std::vector<schema::Message>{schema::Message::system("Be brief."), schema::Message::user("Weather?")},
      std::move(args));

  EXPECT_EQ(output.text(), "Sunny, 22 degrees.");
  // Both calls' usage, thoughts counted as output.
  ASSERT_TRUE(output.token_usage.has_value());
  EXPECT_EQ(output.token_usage->input_tokens, 22);
  EXPECT_EQ(output.token_usage->output_tokens, 12);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests)
    EXPECT_TRUE(matches_published("gemini/generative-language.schema.json", "GenerateContentRequest", request.json()));
  EXPECT_EQ(requests[0].header("x-goog-api-key"), kGeminiKey);
  EXPECT_EQ(requests[0].header("x-trace"), "g-1");
  const json::value first = requests[0].json();
  EXPECT_EQ(first.at("systemInstruction"), json::parse(R"({"parts": [{"text": "Be brief."}], "role": "user"})"));
  EXPECT_EQ(first.at("contents"), json::parse(R"([{"role": "user", "parts": [{"text": "Weather?"}]}])"));
  EXPECT_EQ(first.at("generationConfig"), json::parse(R"({"maxOutputTokens": 64})"));
  const json::object& declaration = first.at("tools").at(0).at("functionDeclarations").at(0).as_object();
  EXPECT_EQ(declaration.at("name"), "get_weather");
  EXPECT_EQ(declaration.at("parametersJsonSchema"), json::value(qorv_test::weather_tool().input_schema));
  // The second request carries the call with its signature and the tool's answer under the
  // function's name.
  const json::value second = requests[1].json();
  const json::array& contents = second.at("contents").as_array();
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(contents[1], json::parse(R"({"role": "model", "parts": [{"functionCall": {"name": "get_weather",
      "args": {"city": "Paris"}}, "thoughtSignature": "c2lnLTE="}]})"));
  const json::object& response = contents[2].at("parts").at(0).at("functionResponse").as_object();
  EXPECT_EQ(contents[2].at("role"), "user");
  EXPECT_EQ(response.at("name"), "get_weather");
  EXPECT_NE(json::serialize(response.at("response")).find("Sunny in Paris"), std::string::npos);
}

TEST(LiteLLMGeminiRoute, StreamedChunksBecomeCompletionChunks) {
  FakeServer server;
  std::vector<json::value> chunks{
      json::object{{"candidates", json::array{{{"content", {{"role", "model"}, {"parts", json::array{{{"text", "Let me "}}}}}}}}}},
      json::object{{"candidates",
                    json::array{{{"content",
                                  {{"role", "model"},
                                   {"parts", json::array{{{"text", "check."}},
                                                         {{"functionCall",
                                                           {{"name", "get_weather"}, {"args", {{"city", "Rome"}}}}}}}}}}}}}},
      gemini_reply(json::array{{{"text", ""}}}),
  };
  server.route("POST", "/v1beta/models/gemini-2.0-flash:streamGenerateContent", Reply::sse(google_test::frames(chunks)));
  lm::LMInvokerOptions base;
  base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
  auto invoker = make("gemini/gemini-2.0-flash", std::move(base));
  qorv_test::EventCollector events;
  lm::InvokeArgs args = gemini_args(server);
  args.event_emitter = events.emitter;

  schema::LMOutput output = invoke(*invoker, std::string("Weather?"), std::move(args));

  EXPECT_EQ(server.requests().at(0).query_param("alt"), "sse");
  EXPECT_TRUE(matches_published("gemini/generative-language.schema.json", "GenerateContentRequest",
                                server.requests().at(0).json()));
  EXPECT_EQ(events.text("response"), "Let me check.");
  EXPECT_EQ(output.text(), "Let me check.");
  ASSERT_EQ(output.tool_calls().size(), 1u);
  EXPECT_EQ(output.tool_calls()[0].name, "get_weather");
  EXPECT_EQ(output.tool_calls()[0].args, (utils::AnyMap{{"city", "Rome"}}));
  ASSERT_TRUE(output.token_usage.has_value());
  EXPECT_EQ(output.token_usage->input_tokens, 11);
}

TEST(LiteLLMGeminiRoute, ErrorsAndKeysAreTranslated) {
  FakeServer server;
  const std::string path = "/v1beta/models/gemini-2.0-flash:generateContent";
  auto status_error = [](int status, const char* state) {
    return Reply::json({{"error", {{"code", status}, {"message", "upstream says no"}, {"status", state}}}}, status);
  };
  server.route("POST", path,
               std::vector<Reply>{status_error(429, "RESOURCE_EXHAUSTED"), status_error(400, "INVALID_ARGUMENT"),
                                  status_error(503, "UNAVAILABLE")});
  auto invoker = make("gemini/gemini-2.0-flash");
  struct Case {
    const char* kind;
    const char* coded;
  };
  for (const Case& c : {Case{"litellm.RateLimitError", "ProviderRateLimitError"},
                        Case{"litellm.BadRequestError", "ProviderInvalidArgsError"},
                        Case{"litellm.ServiceUnavailableError", "ProviderOverloadedError"}}) {
    SCOPED_TRACE(c.kind);
    std::exception_ptr error = invoke_failure(*invoker, gemini_args(server));
    EXPECT_EQ(raw_kind(error), c.kind);
    EXPECT_EQ(error_class_of([&] { std::rethrow_exception(error); }), c.coded);
  }
  // A parameter without an equivalent, and the environment's key toward the call's host.
  const std::size_t sent = server.requests().size();
  lm::InvokeArgs args = gemini_args(server);
  args.hyperparameters->emplace("logit_bias", json::object{});
  EXPECT_EQ(raw_kind(invoke_failure(*invoker, std::move(args))), "litellm.UnsupportedParamsError");
  qorv_test::EnvGuard env("GEMINI_API_KEY", "AIza-env-secret");
  lm::InvokeArgs no_key;
  no_key.hyperparameters = json::object{{"api_base", server.url()}};
  EXPECT_EQ(raw_kind(invoke_failure(*invoker, std::move(no_key))), "litellm.AuthenticationError");
  EXPECT_EQ(server.requests().size(), sent);
}

TEST(LiteLLMGeminiRoute, ResponseSchemaAsksForJson) {
  FakeServer server;
  server.route("POST", "/v1beta/models/gemini-2.0-flash:generateContent",
               Reply::json(gemini_reply(json::array{{{"text", R"({"city": "Paris"})"}}})));
  lm::LMInvokerOptions base;
  const json::object place{{"title", "Place"},
                           {"type", "object"},
                           {"properties", {{"city", {{"type", "string"}}}}},
                           {"required", json::array{"city"}}};
  base.response_schema = place;
  auto invoker = make("gemini/gemini-2.0-flash", std::move(base));

  schema::LMOutput output = invoke(*invoker, std::string("Where?"), gemini_args(server));

  ASSERT_EQ(output.structured_outputs().size(), 1u);
  const json::value body = server.requests().at(0).json();
  EXPECT_EQ(body.at("generationConfig").at("responseMimeType"), "application/json");
  EXPECT_EQ(body.at("generationConfig").at("responseJsonSchema").at("properties"), place.at("properties"));
  EXPECT_TRUE(matches_published("gemini/generative-language.schema.json", "GenerateContentRequest", body));
}

TEST(LiteLLMGeminiRoute, ImagesAndAudioGoInline) {
  FakeServer server;
  server.route("POST", "/v1beta/models/gemini-2.0-flash:generateContent",
               Reply::json(gemini_reply(json::array{{{"text", "A cat, meowing."}}})));
  auto image = schema::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n0000", 12), "a.png");
  image->mime_type = "image/png";
  auto audio = schema::Attachment::from_bytes("RIFFdata", "a.wav");
  audio->mime_type = "audio/wav";
  audio->extension = "wav";

  EXPECT_EQ(invoke(*make("gemini/gemini-2.0-flash"), std::vector<schema::MessageContent>{std::string("What?"), image, audio},
                   gemini_args(server))
                .text(),
            "A cat, meowing.");
  const json::value body = server.requests().at(0).json();
  EXPECT_EQ(body.at("contents"), json::parse(R"([{"role": "user", "parts": [{"text": "What?"},
      {"inlineData": {"mimeType": "image/png", "data": "iVBORw0KGgowMDAw"}},
      {"inlineData": {"mimeType": "audio/wav", "data": "UklGRmRhdGE="}}]}])"));
  EXPECT_TRUE(matches_published("gemini/generative-language.schema.json", "GenerateContentRequest", body));
}

TEST(LiteLLMVertexRoute, ExpressKeyAndServiceAccountReachTheirPaths) {
  FakeServer server;
  server.route("POST", "/v1beta1/publishers/google/models/gemini-2.0-flash:generateContent",
               Reply::json(gemini_reply(json::array{{{"text", "Express."}}})));
  server.route("POST", "/v1beta1/projects/proj-9/locations/europe-west4/publishers/google/models/"
                       "gemini-2.0-flash:generateContent",
               Reply::json(gemini_reply(json::array{{{"text", "Service account."}}})));
  server.route("POST", "/token", Reply::json({{"access_token", "ya29.token"}, {"expires_in", 3600},
                                              {"token_type", "Bearer"}}));
  auto invoker = make("vertex_ai/gemini-2.0-flash");

  EXPECT_EQ(invoke(*invoker, std::string("Hi"), {.hyperparameters = json::object{{"api_base", server.url()},
                                                                                  {"api_key", "vertex-express"}}})
                .text(),
            "Express.");
  const std::string key = json::serialize(google_test::service_account(server.url("/token")).to_json());
  EXPECT_EQ(invoke(*invoker, std::string("Hi"),
                   {.hyperparameters = json::object{{"api_base", server.url()},
                                                    {"vertex_credentials", key},
                                                    {"vertex_project", "proj-9"},
                                                    {"vertex_location", "europe-west4"}}})
                .text(),
            "Service account.");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("x-goog-api-key"), "vertex-express");
  EXPECT_EQ(requests[1].path, "/token");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer ya29.token");
  EXPECT_TRUE(matches_published("gemini/vertex.schema.json", "GenerateContentRequest", requests[2].json()));
  EXPECT_FALSE(requests[2].json().as_object().contains("vertex_project"));
}

// A Vertex reply whose enums are encoded as integers: the finish reason is read as its name (in
// Vertex AI's numbering), and the usage it carries is kept, plain and streamed.
TEST(LiteLLMVertexRoute, IntegerFinishReasonsAreReadAsTheirNames) {
  const struct {
    int number;
    const char* finish;
  } cases[] = {{1, "stop"}, {2, "length"}, {9, "malformed_function_call"}, {7, "content_filter"}};
  for (const auto& c : cases) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::to_string(c.number) + (streamed ? " streamed" : " plain"));
      json::value reply = gemini_reply(json::array{{{"text", "Done."}}});
      reply.at("candidates").at(0).as_object()["finishReason"] = c.number;
      FakeServer server;
      const std::string path = "/v1beta1/publishers/google/models/gemini-2.0-flash:";
      if (streamed)
        server.route("POST", path + "streamGenerateContent", Reply::sse(google_test::frames({reply})));
      else
        server.route("POST", path + "generateContent", Reply::json(reply));
      auto invoker = make("vertex_ai/gemini-2.0-flash");
      qorv_test::EventCollector events;
      lm::InvokeArgs args{.hyperparameters = json::object{{"api_base", server.url()}, {"api_key", "vertex-express"}}};
      if (streamed) args.event_emitter = events.emitter;
      const schema::LMOutput output = invoke(*invoker, std::string("Hi"), std::move(args));
      EXPECT_EQ(output.text(), "Done.");
      EXPECT_EQ(output.finish_details, (utils::AnyMap{{"finish_reason", c.finish}}));
      ASSERT_TRUE(output.token_usage.has_value());
      EXPECT_EQ(output.token_usage->input_tokens, 11);
      EXPECT_EQ(output.token_usage->output_tokens, 6);
    }
  }
}

TEST(LiteLLMAnthropicRoute, ApiBaseAndApiKeyOfTheCallReachTheServer) {
  FakeServer server;
  server.route("POST", "/v1/messages", Reply::json(anthropic_fake::message({anthropic_fake::text_block("Hello.")})));
  qorv_test::EnvGuard env("ANTHROPIC_API_KEY", "sk-ant-env-never-sent");
  lm::InvokeArgs args;
  args.hyperparameters = json::object{{"api_base", server.url()},
                                      {"api_key", "sk-ant-call-1"},
                                      {"extra_headers", {{"anthropic-beta", "x-1"}}},
                                      {"max_tokens", 32}};

  EXPECT_EQ(invoke(*make("anthropic/claude-test"), std::string("Hi"), std::move(args)).text(), "Hello.");

  const auto request = server.requests().at(0);
  EXPECT_EQ(request.header("x-api-key"), "sk-ant-call-1");
  EXPECT_EQ(request.header("anthropic-beta"), "x-1");
  EXPECT_EQ(request.json(), json::parse(R"({"model": "claude-test", "max_tokens": 32,
      "messages": [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}]})"));
  EXPECT_TRUE(matches_published("anthropic/messages.schema.json", "MessageCreateParams", request.json()));
}

// ---- bedrock

constexpr std::string_view kBedrockModel = "us.amazon.nova-lite-v1:0";

lm::InvokeArgs bedrock_args(const FakeServer& server, int max_calls = 1) {
  lm::InvokeArgs args;
  args.hyperparameters = json::object{{"api_base", server.url()},
                                      {"aws_access_key_id", bedrock_fake::kKeyId},
                                      {"aws_secret_access_key", bedrock_fake::kSecret},
                                      {"aws_region_name", "us-east-1"},
                                      {"max_tokens", 100}};
  args.max_calls = max_calls;
  return args;
}

TEST(LiteLLMBedrockRoute, ToolRoundTripIsConvertedBothWays) {
  FakeServer server;
  namespace bf = bedrock_fake;
  json::value with_cache = bf::converse_reply(json::array{{{"text", "Sunny in Paris."}}});
  with_cache.as_object()["usage"].as_object()["cacheReadInputTokens"] = 3;
  server.route("POST", std::string(bf::kModelPath) + "/converse",
               std::vector<Reply>{
                   Reply::json(bf::converse_reply(
                       json::array{{{"text", "Checking."}},
                                   {{"toolUse", {{"toolUseId", "tu-1"}, {"name", "get_weather"}, {"input", {{"city", "Paris"}}}}}}},
                       "tool_use")),
                   Reply::json(with_cache),
               });
  lm::LMInvokerOptions base;
  base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
  auto invoker = make("bedrock/" + std::string(kBedrockModel), std::move(base));

  lm::InvokeArgs args = bedrock_args(server, 2);
  args.hyperparameters->emplace("extra_headers", json::object{{"X-Trace", "b-1"}});
  schema::LMOutput output = invoke(
      *invoker, std::vector<schema::Message>{schema::Message::system("Be brief."), schema::Message::user("Weather?")},
      std::move(args));

  EXPECT_EQ(output.text(), "Sunny in Paris.");
  // Both calls' usage, cached input counted as input.
  ASSERT_TRUE(output.token_usage.has_value());
  EXPECT_EQ(output.token_usage->input_tokens, 27);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(bf::signature_problem(request), "");
    EXPECT_EQ(request.header("x-trace"), "b-1");
    EXPECT_TRUE(matches_published("bedrock/converse.schema.json", "ConverseRequest", request.json()));
  }
  const json::value first = requests[0].json();
  EXPECT_EQ(first.at("system"), json::parse(R"([{"text": "Be brief."}])"));
  EXPECT_EQ(first.at("messages"), json::parse(R"([{"role": "user", "content": [{"text": "Weather?"}]}])"));
  EXPECT_EQ(first.at("inferenceConfig"), json::parse(R"({"maxTokens": 100})"));
  const json::object& spec = first.at("toolConfig").at("tools").at(0).at("toolSpec").as_object();
  EXPECT_EQ(spec.at("name"), "get_weather");
  EXPECT_EQ(spec.at("inputSchema").at("json"), json::value(qorv_test::weather_tool().input_schema));
  EXPECT_FALSE(first.as_object().contains("aws_access_key_id"));
  const json::value second = requests[1].json();
  const json::array& messages = second.at("messages").as_array();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], json::parse(R"({"role": "assistant", "content": [{"text": "Checking."},
      {"toolUse": {"toolUseId": "tu-1", "name": "get_weather", "input": {"city": "Paris"}}}]})"));
  const json::object& result = messages[2].at("content").at(0).at("toolResult").as_object();
  EXPECT_EQ(result.at("toolUseId"), "tu-1");
  EXPECT_NE(json::serialize(result.at("content")).find("Sunny in Paris"), std::string::npos);
}

// A cited passage of a document is part of the answer, between the texts around it.
TEST(LiteLLMBedrockRoute, ACitedPassageIsPartOfTheAnswer) {
  FakeServer server;
  namespace bf = bedrock_fake;
  const json::value citation = json::parse(R"({"citationsContent": {"content": [{"text": "\"Dummy PDF file\""}],
      "citations": [{"title": "dummy", "sourceContent": [{"text": "Dummy PDF file"}],
                     "location": {"documentPage": {"documentIndex": 0, "start": 1, "end": 2}}}]}})");
  server.route("POST", std::string(bf::kModelPath) + "/converse",
               Reply::json(bf::converse_reply(json::array{{{"text", "The title of this document is "}}, citation,
                                                          {{"text", "."}}})));
  auto invoker = make("bedrock/" + std::string(kBedrockModel));
  EXPECT_EQ(invoke(*invoker, std::string("What is the title?"), bedrock_args(server)).text(),
            "The title of this document is \"Dummy PDF file\".");
}

TEST(LiteLLMBedrockRoute, InlineImagesGoAsBytesAndUrlsAreRefused) {
  FakeServer server;
  namespace bf = bedrock_fake;
  server.route("POST", std::string(bf::kModelPath) + "/converse",
               Reply::json(bf::converse_reply(json::array{{{"text", "A cat."}}})));
  auto invoker = make("bedrock/" + std::string(kBedrockModel));
  auto image = schema::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n0000", 12), "a.png");
  image->mime_type = "image/png";

  EXPECT_EQ(invoke(*invoker, std::vector<schema::MessageContent>{std::string("What?"), image}, bedrock_args(server)).text(),
            "A cat.");
  const json::value body = server.requests().at(0).json();
  EXPECT_EQ(body.at("messages"), json::parse(R"([{"role": "user", "content": [{"text": "What?"},
      {"image": {"format": "png", "source": {"bytes": "iVBORw0KGgowMDAw"}}}]}])"));
  EXPECT_TRUE(matches_published("bedrock/converse.schema.json", "ConverseRequest", body));
  // The check refuses what the definition does not declare.
  EXPECT_FALSE(matches_published("bedrock/converse.schema.json", "ConverseRequest",
                                 json::parse(R"({"messages": [], "inferenceConfig": {"max_tokens": 5}})")));
  EXPECT_FALSE(matches_published("gemini/generative-language.schema.json", "GenerateContentRequest",
                                 json::parse(R"({"contents": [{"parts": [{"inline_image": "x"}]}]})")));

  auto image_url = std::make_shared<schema::attachment::URLAttachment>(schema::Attachment::Fields{
      .data = "i", .filename = "i.jpg", .mime_type = "image/jpeg", .extension = "jpg", .url = "https://x/i.jpg"});
  std::exception_ptr error;
  try {
    invoke(*invoker, std::vector<schema::MessageContent>{image_url}, bedrock_args(server));
  } catch (...) {
    error = std::current_exception();
  }
  EXPECT_EQ(raw_kind(error), "litellm.BadRequestError");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(LiteLLMBedrockRoute, StreamedEventsBecomeChunks) {
  FakeServer server;
  namespace bf = bedrock_fake;
  std::vector<std::string> frames{
      bf::event_frame("messageStart", {{"role", "assistant"}}),
      bf::event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "Let me "}}}}),
      bf::event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "check."}}}}),
      bf::event_frame("contentBlockStop", {{"contentBlockIndex", 0}}),
      bf::event_frame("contentBlockStart", {{"contentBlockIndex", 1},
                                            {"start", {{"toolUse", {{"toolUseId", "tu-9"}, {"name", "get_weather"}}}}}}),
      bf::event_frame("contentBlockDelta", {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", "{\"city\":"}}}}}}),
      bf::event_frame("contentBlockDelta", {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", " \"Oslo\"}"}}}}}}),
      bf::event_frame("contentBlockStop", {{"contentBlockIndex", 1}}),
      bf::event_frame("messageStop", {{"stopReason", "tool_use"}}),
      bf::event_frame("metadata", {{"usage", {{"inputTokens", 20}, {"outputTokens", 8}, {"totalTokens", 28}}},
                                   {"metrics", {{"latencyMs", 10}}}}),
  };
  server.route("POST", std::string(bf::kModelPath) + "/converse-stream", bf::signed_only(bf::event_stream(frames, 7)));
  lm::LMInvokerOptions base;
  base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
  auto invoker = make("bedrock/" + std::string(kBedrockModel), std::move(base));
  qorv_test::EventCollector events;
  lm::InvokeArgs args = bedrock_args(server);
  args.event_emitter = events.emitter;

  schema::LMOutput output = invoke(*invoker, std::string("Weather?"), std::move(args));

  EXPECT_EQ(events.text("response"), "Let me check.");
  EXPECT_TRUE(matches_published("bedrock/converse.schema.json", "ConverseStreamRequest", server.requests().at(0).json()));
  ASSERT_EQ(output.tool_calls().size(), 1u);
  EXPECT_EQ(output.tool_calls()[0].id, "tu-9");
  EXPECT_EQ(output.tool_calls()[0].args, (utils::AnyMap{{"city", "Oslo"}}));
  EXPECT_EQ(output.finish_details, (utils::AnyMap{{"finish_reason", "tool_calls"}}));
  ASSERT_TRUE(output.token_usage.has_value());
  EXPECT_EQ(output.token_usage->input_tokens, 20);
  EXPECT_EQ(output.token_usage->output_tokens, 8);
}

TEST(LiteLLMBedrockRoute, ErrorsAndCredentialsAreTranslated) {
  FakeServer server;
  namespace bf = bedrock_fake;
  Reply throttled = Reply::json({{"message", "Too many requests"}}, 429);
  throttled.headers.add("x-amzn-ErrorType", "ThrottlingException:http://internal.amazon.com/coral/");
  Reply invalid = Reply::json({{"message", "Malformed input"}}, 400);
  invalid.headers.add("x-amzn-ErrorType", "ValidationException:http://internal.amazon.com/coral/");
  server.route("POST", std::string(bf::kModelPath) + "/converse", std::vector<Reply>{throttled, invalid});
  auto invoker = make("bedrock/" + std::string(kBedrockModel));

  std::exception_ptr error = invoke_failure(*invoker, bedrock_args(server));
  EXPECT_EQ(raw_kind(error), "litellm.RateLimitError") << raw_message(error);
  EXPECT_EQ(error_class_of([&] { std::rethrow_exception(error); }), "ProviderRateLimitError");
  error = invoke_failure(*invoker, bedrock_args(server));
  EXPECT_EQ(raw_kind(error), "litellm.BadRequestError");
  EXPECT_EQ(raw_message(error).find(bf::kSecret), std::string::npos);

  // Credentials of the environment do not sign requests to the call's host.
  const std::size_t sent = server.requests().size();
  qorv_test::EnvGuard env("AWS_ACCESS_KEY_ID", "AKIDENVIRONMENT");
  env.set("AWS_SECRET_ACCESS_KEY", "environment/secret");
  lm::InvokeArgs args;
  args.hyperparameters = json::object{{"api_base", server.url()}};
  EXPECT_EQ(raw_kind(invoke_failure(*invoker, std::move(args))), "litellm.AuthenticationError");
  // Images go inline only; an API key is not an AWS credential.
  lm::InvokeArgs with_key = bedrock_args(server);
  with_key.hyperparameters->emplace("api_key", "not-aws");
  EXPECT_EQ(raw_kind(invoke_failure(*invoker, std::move(with_key))), "litellm.UnsupportedParamsError");
  EXPECT_EQ(server.requests().size(), sent);
}

TEST(LiteLLMCallArguments, TheCallsTimeoutBoundsEveryRoute) {
  FakeServer server;
  namespace bf = bedrock_fake;
  const Reply stalled = Reply::json({{"never", "complete"}}).stall();
  server.route("POST", "/v1/chat/completions", stalled);
  server.route("POST", "/v1beta/models/gemini-2.0-flash:generateContent", stalled);
  server.route("POST", std::string(bf::kModelPath) + "/converse", stalled);
  struct Case {
    std::string model;
    json::object hyperparameters;
  };
  const std::vector<Case> cases{
      {"openai/gpt-4o-mini", {{"api_base", server.url("/v1")}, {"api_key", "sk-1"}}},
      {"gemini/gemini-2.0-flash", {{"api_base", server.url()}, {"api_key", kGeminiKey}}},
      {"bedrock/" + std::string(kBedrockModel), *bedrock_args(server).hyperparameters},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    lm::InvokeArgs args;
    args.hyperparameters = c.hyperparameters;
    args.hyperparameters->emplace("timeout", 0.3);
    std::exception_ptr error = invoke_failure(*make(c.model), std::move(args));
    EXPECT_EQ(raw_kind(error), "litellm.Timeout") << qorv_test::describe_error(error);
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
