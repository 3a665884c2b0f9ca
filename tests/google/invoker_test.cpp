// The Gemini invoker end to end against a fake Gen AI / Vertex AI service.
#include <gtest/gtest.h>

#include "provider_clients/google/service_account_token.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "support.hpp"
#include "support/env_guard.hpp"
#include "support/events.hpp"
#include "support/run_task.hpp"
#include "support/tools.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace google_test;
namespace s = qorv_zavodizod::schema;
namespace ex = qorv_zavodizod::exceptions;
using qorv_test::FakeServer;
using qorv_test::run_task;

s::LMOutput invoke(li::GoogleLMInvoker& invoker, s::LMInput input, qorv_test::EventCollector* events = nullptr) {
  li::InvokeArgs args;
  if (events != nullptr) args.event_emitter = events->emitter;
  return run_task([&] { return invoker.invoke(std::move(input), std::move(args)); });
}

TEST(GoogleInvoker, GenAiRequestCarriesTheFormattedConversation) {
  FakeServer server;
  server.route("POST", path_of("generateContent"), Reply::json(response(json::array{{{"text", "Sunny."}}})));
  li::GoogleLMInvokerOptions options;
  options.base.tools = std::vector<s::LMTool>{qorv_test::weather_tool(), s::NativeTool::web_search()};
  options.base.thinking = s::ThinkingConfig(true, "low");
  auto invoker = genai_invoker(server, std::move(options));

  s::ToolCall call{.id = "get_weather", .name = "get_weather", .args = u::AnyMap{{"city", "Paris"}}, .data = "c2ln"};
  std::vector<s::Message> messages{
      s::Message::system("Be brief."),
      s::Message::user("Weather?"),
      s::Message::assistant({std::string("Checking."), s::Thinking{.thinking = "look it up"}, call}),
      s::Message::user(s::ToolResult{.id = "get_weather", .output = "18C"}),
      s::Message::user(s::ToolResult{.id = "get_weather", .output = "dry"}),
  };
  EXPECT_EQ(invoke(*invoker, messages).text(), "Sunny.");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-goog-api-key"), kKey);
  const json::value body = requests[0].json();
  const json::value expected_contents = json::parse(R"([
    {"role": "user", "parts": [{"text": "Weather?"}]},
    {"role": "model", "parts": [{"text": "Checking."}, {"text": "look it up"},
       {"functionCall": {"name": "get_weather", "args": {"city": "Paris"}}, "thoughtSignature": "c2ln"}]},
    {"role": "user", "parts": [
       {"functionResponse": {"name": "get_weather", "response": {"content": "18C"}}},
       {"functionResponse": {"name": "get_weather", "response": {"content": "dry"}}}]}])");
  EXPECT_EQ(body.at("contents"), expected_contents) << json::serialize(body);
  EXPECT_EQ(body.at("systemInstruction"), json::parse(R"({"parts": [{"text": "Be brief."}], "role": "user"})"));
  const json::value& tool = body.at("tools").at(0);
  EXPECT_EQ(tool.at("functionDeclarations").at(0).at("name"), "get_weather");
  EXPECT_TRUE(tool.at("functionDeclarations").at(0).as_object().contains("parametersJsonSchema"));
  EXPECT_EQ(tool.at("googleSearch"), json::object{});
  EXPECT_EQ(body.at("generationConfig").at("thinkingConfig"),
            json::parse(R"({"thinkingLevel": "LOW", "includeThoughts": true})"));
  EXPECT_FALSE(body.as_object().contains("automaticFunctionCalling"));
}

TEST(GoogleInvoker, ResponsePartsBecomeOutputItems) {
  FakeServer server;
  json::object reply = response(json::array{
      {{"text", "pondering"}, {"thought", true}},
      {{"text", "Let me run it."}},
      {{"executableCode", {{"language", "PYTHON"}, {"code", "print(1)"}}}},
      {{"executableCode", {{"language", "PYTHON"}, {"code", "print(2)"}}}},
      {{"codeExecutionResult", {{"outcome", "OUTCOME_OK"}, {"output", "1\n"}}}},
      {{"codeExecutionResult", {{"outcome", "OUTCOME_OK"}, {"output", "2\n"}}}},
      {{"functionCall", {{"name", "get_weather"}, {"args", {{"city", "Oslo"}}}}}, {"thoughtSignature", "AAA="}},
  });
  reply["candidates"].as_array()[0].as_object()["groundingMetadata"] = json::parse(R"({"groundingChunks": [
      {"web": {"uri": "https://a.example", "title": "A"}},
      {"retrievedContext": {"text": "body", "title": "Doc", "fileSearchStore": "fileSearchStores/s"}}]})");
  reply["usageMetadata"] = json::parse(R"({"promptTokenCount": 100, "toolUsePromptTokenCount": 20,
      "candidatesTokenCount": 50, "thoughtsTokenCount": 30, "cachedContentTokenCount": 40})");
  server.route("POST", path_of("generateContent"), Reply::json(reply));
  li::GoogleLMInvokerOptions options;
  options.base.tools = std::vector<s::LMTool>{qorv_test::weather_tool()};
  options.base.thinking = true;
  auto invoker = genai_invoker(server, std::move(options));
  const s::LMOutput out = invoke(*invoker, std::string("Hi"));

  std::vector<std::string> types;
  for (const auto& item : out.outputs) types.push_back(item.type);
  EXPECT_EQ(types, (std::vector<std::string>{"thinking", "text", "code_exec_result", "code_exec_result", "tool_call",
                                             "citation", "citation"}));
  EXPECT_EQ(out.thinkings().at(0).thinking, "pondering");
  // Results without ids go to the unanswered records, latest first.
  const auto code = out.code_exec_results();
  ASSERT_EQ(code.size(), 2u);
  EXPECT_EQ(code[0].code, "print(1)");
  EXPECT_EQ(code[0].output, (std::vector<s::CodeExecOutput>{std::string("2\n")}));
  EXPECT_EQ(code[1].output, (std::vector<s::CodeExecOutput>{std::string("1\n")}));
  const auto calls = out.tool_calls();
  EXPECT_EQ(calls.at(0).id, "get_weather");
  EXPECT_EQ(calls.at(0).data, std::optional<std::string>("AAA="));
  const auto citations = out.citations();
  EXPECT_EQ(citations.at(0).metadata, json::parse(R"({"uri": "https://a.example", "title": "A"})").as_object());
  EXPECT_EQ(citations.at(1).content, "body");
  EXPECT_EQ(citations.at(1).metadata,
            json::parse(R"({"title": "Doc", "file_search_store": "fileSearchStores/s"})").as_object());
  ASSERT_TRUE(out.token_usage);
  EXPECT_EQ(out.token_usage->input_tokens, 120);
  EXPECT_EQ(out.token_usage->output_tokens, 80);
  EXPECT_EQ(out.finish_details.at("finish_reason"), u::Value("STOP"));
}

TEST(GoogleInvoker, BlockedPromptReportsTheBlockReason) {
  FakeServer server;
  server.route("POST", path_of("generateContent"),
               Reply::json(json::parse(R"({"promptFeedback": {"blockReason": "SAFETY", "blockReasonMessage": "no"}})")));
  auto invoker = genai_invoker(server);
  const s::LMOutput out = invoke(*invoker, std::string("Hi"));
  EXPECT_TRUE(out.outputs.empty());
  EXPECT_FALSE(out.token_usage);
  EXPECT_EQ(out.finish_details.at("finish_reason"), u::Value("SAFETY"));
  EXPECT_EQ(out.finish_details.at("finish_message"), u::Value("no"));
}

TEST(GoogleInvoker, StreamKeepsOneResponseBlockAcrossCodeAndClosesItAtToolCalls) {
  FakeServer server;
  server.route("POST", path_of("streamGenerateContent"),
               Reply::sse(frames({
                   response(json::array{{{"text", "a"}}}, nullptr),
                   response(json::array{{{"executableCode", {{"code", "x=1"}, {"id", "c1"}}}},
                                        {{"codeExecutionResult", {{"output", "ok"}, {"id", "c1"}}}}},
                            nullptr),
                   response(json::array{{{"text", "b"}}}, nullptr),
                   response(json::array{{{"functionCall", {{"name", "get_weather"}, {"args", {{"city", "Rome"}}}}}}}),
               })));
  li::GoogleLMInvokerOptions options;
  options.base.tools = std::vector<s::LMTool>{qorv_test::weather_tool()};
  auto invoker = genai_invoker(server, std::move(options));
  qorv_test::EventCollector events;
  const s::LMOutput out = invoke(*invoker, std::string("Hi"), &events);
  EXPECT_EQ(server.requests().at(0).query_param("alt"), "sse");
  EXPECT_EQ(events.summary(), (std::vector<std::string>{"response_start:", "response:a", "code_start:", "code:x=1",
                                                        "code_end:", "response:b", "response_end:"}));
  std::vector<std::string> types;
  for (const auto& item : out.outputs) types.push_back(item.type);
  EXPECT_EQ(types, (std::vector<std::string>{"code_exec_result", "text", "tool_call"}));
  EXPECT_EQ(out.text(), "ab");
  EXPECT_EQ(out.code_exec_results().at(0).output, (std::vector<s::CodeExecOutput>{std::string("ok")}));
  EXPECT_TRUE(out.token_usage);
}

// Two parallel calls of one function in one reply both run, and both results go back in order:
// under the ids the reply gave the calls, else under the function's name.
TEST(GoogleInvoker, ParallelCallsOfOneFunctionBothRunAndAnswerInOrder) {
  for (bool with_ids : {true, false}) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(with_ids ? "ids" : "no ids") + (streamed ? ", streamed" : ", plain"));
      auto call = [&](const char* id, const char* city) {
        json::object c{{"name", "get_weather"}, {"args", {{"city", city}}}};
        if (with_ids) c["id"] = id;
        return json::object{{"functionCall", std::move(c)}};
      };
      const json::object calls = response(json::array{call("fc-1", "Oslo"), call("fc-2", "Rome")});
      const json::object answer = response(json::array{{{"text", "Oslo and Rome are sunny."}}});
      FakeServer server;
      if (streamed)
        server.route("POST", path_of("streamGenerateContent"),
                     std::vector<Reply>{Reply::sse(frames({calls})), Reply::sse(frames({answer}))});
      else
        server.route("POST", path_of("generateContent"), std::vector<Reply>{Reply::json(calls), Reply::json(answer)});
      li::GoogleLMInvokerOptions options;
      options.base.tools = std::vector<s::LMTool>{qorv_test::weather_tool()};
      auto invoker = genai_invoker(server, std::move(options));
      qorv_test::EventCollector events;
      li::InvokeArgs args{.max_calls = 2};
      if (streamed) args.event_emitter = events.emitter;
      const s::LMOutput out = run_task([&] { return invoker->invoke(std::string("Weather in Oslo and Rome?"), args); });
      EXPECT_EQ(out.text(), "Oslo and Rome are sunny.");

      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), 2u);
      json::value expected = json::parse(R"([
        {"role": "user", "parts": [{"text": "Weather in Oslo and Rome?"}]},
        {"role": "model", "parts": [
           {"functionCall": {"id": "fc-1", "name": "get_weather", "args": {"city": "Oslo"}}},
           {"functionCall": {"id": "fc-2", "name": "get_weather", "args": {"city": "Rome"}}}]},
        {"role": "user", "parts": [
           {"functionResponse": {"id": "fc-1", "name": "get_weather", "response": {"content": "Sunny in Oslo"}}},
           {"functionResponse": {"id": "fc-2", "name": "get_weather", "response": {"content": "Sunny in Rome"}}}]}])");
      if (!with_ids)
        for (auto& content : expected.as_array())
          for (auto& part : content.at("parts").as_array())
            for (auto& entry : part.as_object())
              if (entry.value().is_object()) entry.value().as_object().erase("id");
      EXPECT_EQ(requests[1].json().at("contents"), expected) << json::serialize(requests[1].json());
    }
  }
}

TEST(GoogleInvoker, StreamCutBeforeTheFinishRaises) {
  FakeServer server;
  server.route("POST", path_of("streamGenerateContent"),
               Reply::sse(frames({response(json::array{{{"text", "partial"}}}, nullptr)})));
  auto invoker = genai_invoker(server);
  qorv_test::EventCollector events;
  EXPECT_THROW(invoke(*invoker, std::string("Hi"), &events), ex::BaseInvokerError);
}

TEST(GoogleInvoker, CountsTokensAndReadsTheContextWindow) {
  FakeServer server;
  server.route("POST", path_of("countTokens"), Reply::json({{"totalTokens", 42}}));
  server.route("GET", "/v1beta/models/" + std::string(kModel),
               Reply::json({{"name", "models/gemini-2.5-flash"}, {"inputTokenLimit", 1000}}));
  auto invoker = genai_invoker(server);
  qorv_core::testing::LogCapture logs;
  EXPECT_EQ(run_task([&] { return invoker->count_input_tokens(std::vector<s::Message>{s::Message::system("sys"), s::Message::user("Hi")}); }), 42);
  const auto body = server.requests().at(0).json();
  EXPECT_EQ(body, json::parse(R"({"contents": [{"role": "user", "parts": [{"text": "Hi"}]}]})"));
  bool warned = false;
  for (const auto& r : logs.records()) warned = warned || r.message.starts_with("Due to limitations in the Google GenAI SDK (");
  EXPECT_TRUE(warned);
  const s::ContextWindow window = run_task([&] { return invoker->get_context_window(); });
  EXPECT_EQ(window.max_input_tokens, std::optional<std::int64_t>(1000));
  EXPECT_EQ(window.max_output_tokens, std::nullopt);
}

TEST(GoogleInvoker, VertexServiceAccountSignsInOnceAndUsesTheProjectPath) {
  qorv_zavodizod::provider_clients::google::ServiceAccountTokenSource::clear_cache();
  FakeServer server;
  server.route("POST", "/token", Reply::json({{"access_token", "ya29.vertex-token-77"}, {"expires_in", 3600}}));
  const std::string vertex_path = "/v1beta1/projects/proj/locations/europe-west4/publishers/google/models/" +
                                  std::string(kModel);
  server.route("POST", vertex_path + ":generateContent", Reply::json(response(json::array{{{"text", "hi"}}})));
  server.route("POST", vertex_path + ":streamGenerateContent",
               Reply::sse(frames({response(json::array{{{"text", "streamed"}}})})));
  li::GoogleLMInvokerOptions options{.model_name = kModel};
  options.credentials_info = service_account(server.url("/token"));
  options.location = "europe-west4";
  options.model_kwargs = u::AnyMap{{"base_url", server.url()}};
  auto invoker = li::GoogleLMInvoker::create(std::move(options));
  EXPECT_TRUE(invoker->is_vertex());
  EXPECT_FALSE(invoker->auto_upload().enabled);
  EXPECT_EQ(invoke(*invoker, std::string("Hi")).text(), "hi");
  qorv_test::EventCollector events;
  EXPECT_EQ(invoke(*invoker, std::string("Hi"), &events).text(), "streamed");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/token");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer ya29.vertex-token-77");
    EXPECT_FALSE(requests[i].header("x-goog-api-key"));
  }
}

// Replies whose enums are encoded as integers give the finish reason's name, in the numbering of
// the service that sent it, plain and streamed, with their usage.
TEST(GoogleInvoker, IntegerFinishReasonsAreReadAsTheirNames) {
  qorv_zavodizod::provider_clients::google::ServiceAccountTokenSource::clear_cache();
  FakeServer server;
  server.route("POST", "/token", Reply::json({{"access_token", "ya29.vertex-token-78"}, {"expires_in", 3600}}));
  li::GoogleLMInvokerOptions vertex_options{.model_name = kModel};
  vertex_options.credentials_info = service_account(server.url("/token"));
  vertex_options.location = "europe-west4";
  vertex_options.model_kwargs = u::AnyMap{{"base_url", server.url()}};
  auto vertex = li::GoogleLMInvoker::create(std::move(vertex_options));
  auto genai = genai_invoker(server);
  const std::string vertex_path =
      "/v1beta1/projects/proj/locations/europe-west4/publishers/google/models/" + std::string(kModel);
  const struct {
    bool vertex;
    int number;
    const char* name;
  } cases[] = {{true, 1, "STOP"}, {true, 2, "MAX_TOKENS"}, {true, 9, "MALFORMED_FUNCTION_CALL"},
               {true, 99, "99"},  {false, 1, "STOP"},      {false, 10, "MALFORMED_FUNCTION_CALL"}};
  for (const auto& c : cases) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::to_string(c.number) + (c.vertex ? " vertex" : " genai") + (streamed ? " streamed" : ""));
      json::object reply = response(json::array{{{"text", "hi"}}});
      reply["candidates"].as_array()[0].as_object()["finishReason"] = c.number;
      const std::string base = c.vertex ? vertex_path : "/v1beta/models/" + std::string(kModel);
      if (streamed)
        server.route("POST", base + ":streamGenerateContent", Reply::sse(frames({reply})));
      else
        server.route("POST", base + ":generateContent", Reply::json(reply));
      qorv_test::EventCollector events;
      const s::LMOutput out = invoke(c.vertex ? *vertex : *genai, std::string("Hi"), streamed ? &events : nullptr);
      EXPECT_EQ(out.text(), "hi");
      EXPECT_EQ(out.finish_details.at("finish_reason"), u::Value(c.name));
      ASSERT_TRUE(out.token_usage);
      EXPECT_EQ(out.token_usage->input_tokens, 7);
    }
  }
}

TEST(GoogleInvoker, VertexErrorsNeverShowTheToken) {
  qorv_zavodizod::provider_clients::google::ServiceAccountTokenSource::clear_cache();
  FakeServer server;
  server.route("POST", "/token", Reply::json({{"access_token", "ya29.secret-token-91"}, {"expires_in", 3600}}));
  server.route("POST", "/v1beta1/projects/proj/locations/us-central1/publishers/google/models/gemini-2.5-flash:generateContent",
               Reply::json({{"error", {{"code", 403}, {"message", "token ya29.secret-token-91 denied"},
                                       {"status", "PERMISSION_DENIED"}}}}, 403));
  li::GoogleLMInvokerOptions options{.model_name = kModel};
  options.credentials_info = service_account(server.url("/token"));
  options.model_kwargs = u::AnyMap{{"base_url", server.url()}};
  auto invoker = li::GoogleLMInvoker::create(std::move(options));
  try {
    invoke(*invoker, std::string("Hi"));
    FAIL();
  } catch (const ex::BaseInvokerError& e) {
    EXPECT_EQ(e.verbose().find("ya29.secret-token-91"), std::string::npos) << e.verbose();
  }
}

TEST(GoogleInvoker, ConstructionResolvesModesAndRefusals) {
  qorv_test::EnvGuard env("GOOGLE_API_KEY", nullptr);
  {
    auto invoker = li::GoogleLMInvoker::create({.model_name = kModel});
    EXPECT_FALSE(invoker->is_vertex());
    EXPECT_TRUE(invoker->auto_upload().enabled);
    EXPECT_EQ(invoker->client_params().to_json(), json::parse(R"({"http_options": {"timeout": 30000.0}})"));
    EXPECT_EQ(invoker->default_config(), json::parse(R"({"automatic_function_calling": {"disable": true}})"));
  }
  {
    // "-pro" models think unless told not to; then they refuse.
    auto invoker = li::GoogleLMInvoker::create({.model_name = "gemini-2.5-pro"});
    EXPECT_TRUE(invoker->thinking().enabled);
    EXPECT_EQ(li::GoogleTestPeer::builtin_config(*invoker).at("thinking_config"),
              json::parse(R"({"include_thoughts": true})"));
    li::GoogleLMInvokerOptions off{.model_name = "gemini-2.5-pro"};
    off.base.thinking = false;
    EXPECT_THROW(li::GoogleLMInvoker::create(std::move(off)), ex::ZavodizodValueError);
  }
  {
    li::GoogleLMInvokerOptions vertex{.model_name = kModel};
    vertex.model_kwargs = u::AnyMap{{"vertexai", true}};
    vertex.auto_upload = true;
    EXPECT_THROW(li::GoogleLMInvoker::create(std::move(vertex)), ex::ZavodizodValueError);
  }
  {
    li::GoogleLMInvokerOptions both{.model_name = kModel};
    both.base.tools = std::vector<s::LMTool>{qorv_test::weather_tool()};
    both.base.response_schema = json::object{{"type", "object"}};
    EXPECT_THROW(li::GoogleLMInvoker::create(std::move(both)), ex::ZavodizodValueError);
  }
  {
    li::GoogleLMInvokerOptions image{.model_name = kModel};
    image.base.tools = std::vector<s::LMTool>{s::NativeTool::image_generation()};
    EXPECT_THROW(li::GoogleLMInvoker::create(std::move(image)), ex::ZavodizodValueError);
  }
}

TEST(GoogleInvoker, BuildsThroughTheProviderTable) {
  FakeServer server;
  server.route("POST", path_of("generateContent"), Reply::json(response(json::array{{{"text", "built"}}})));
  auto invoker = li::build_lm_invoker(
      std::string("google/") + kModel, u::Value(std::string(kKey)),
      u::AnyMap{{"model_kwargs", u::AnyMap{{"base_url", server.url()}}}});
  EXPECT_EQ(invoker->class_name(), "GoogleLMInvoker");
  EXPECT_EQ(run_task([&] { return invoker->invoke(std::string("Hi")); }).text(), "built");
}

}  // namespace

}  // namespace QORV_UNITY_ID
