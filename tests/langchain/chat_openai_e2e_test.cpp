// The LangChain invoker over the library's Chat Completions chat model, end to end against the
// fake server.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "langchain/scripted_chat_model.hpp"
#include "provider_clients_openai/fake_chat.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/langchain_lm_invoker.hpp"
#include "support/events.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"
#include "support/tools.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace chat_openai_e2e_test {

using namespace openai_fake;
using lc_test::invoke;
using qorv_test::FakeServer;
using qorv_test::run_task;
namespace li = qorv_zavodizod::lm_invoker;
namespace s = qorv_zavodizod::schema;
namespace u = qorv_zavodizod::utils;
namespace ex = qorv_zavodizod::exceptions;


// Builds the invoker from a class path instead of a ready model, with the base URL pointing at the
// fake server. Since that URL ends in /v1, the requests arrive at the /v1/chat/completions route
// the tests set up. The temperature given here is expected again in the request body.
std::shared_ptr<li::LangChainLMInvoker> make(const FakeServer& server, li::LMInvokerOptions base = {}) {
  li::LangChainOptions options;
  options.model_class_path = "langchain_openai.ChatOpenAI";
  options.model_name = "gpt-5-nano";
  options.model_kwargs = u::AnyMap{{"api_key", "sk-lc"}, {"base_url", server.url("/v1")}, {"temperature", 0}};
  options.base = std::move(base);
  return li::LangChainLMInvoker::create(std::move(options));
}

// An answer that holds no text, only a tool call. The arguments are a JSON string inside the JSON,
// written with a space after the colon; that space matters when the call is sent back in the
// second request.
json::value tool_call_completion() {
  return json::parse(R"({"id": "chatcmpl-1", "object": "chat.completion", "model": "gpt-5-nano",
    "choices": [{"index": 0, "finish_reason": "tool_calls",
                 "message": {"role": "assistant", "content": null,
                             "tool_calls": [{"id": "call_1", "type": "function",
                                             "function": {"name": "get_weather",
                                                          "arguments": "{\"city\": \"Oslo\"}"}}]}}],
    "usage": {"prompt_tokens": 20, "completion_tokens": 6, "total_tokens": 26,
              "prompt_tokens_details": {"cached_tokens": 4}}})");
}

}  // namespace chat_openai_e2e_test

using namespace chat_openai_e2e_test;

// Built by the builder from its identifier; the tool loop runs over two plain calls.
TEST(ChatOpenAIEndToEnd, BuilderRoadRunsTheToolLoop) {
  FakeServer server;
  // The replies are served in order: the first request gets the tool call, the second the final
  // text.
  server.route("POST", "/v1/chat/completions",
               std::vector<qorv_test::Reply>{qorv_test::Reply::json(tool_call_completion()),
                                             qorv_test::Reply::json(text_completion("Sunny in Oslo."))});
  auto tool = std::make_shared<qorv_core::Tool>(qorv_test::weather_tool());
  // The identifier carries both the class path and, after the colon, the model name, which is
  // expected as "model" in the request body. The key is passed separately as the credentials and
  // must arrive as the bearer token.
  auto invoker = li::build_lm_invoker(
      "langchain/langchain_openai.ChatOpenAI:gpt-5-nano", u::Value(u::AnyMap{{"api_key", "sk-lc"}}),
      u::AnyMap{{"model_kwargs", u::AnyMap{{"base_url", server.url("/v1")}}},
                {"tools", u::ValueList{u::Value::object(tool)}}});
  EXPECT_EQ(invoker->model_id(), "langchain/langchain_openai.ChatOpenAI:gpt-5-nano");

  // Two calls are just enough for this loop: one that returns the tool call and one that answers
  // with the tool's result.
  const s::LMOutput output = invoke(*invoker, std::string("Weather in Oslo?"), {.max_calls = 2});
  EXPECT_EQ(output.text(), "Sunny in Oslo.");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-lc");
  const json::object first = requests[0].json().as_object();
  EXPECT_EQ(first.at("model"), "gpt-5-nano");
  // No event emitter was given, so the call is a plain one; the streaming test passes an emitter
  // and expects true here.
  EXPECT_EQ(first.at("stream"), false);
  EXPECT_EQ(first.at("messages"), json::parse(R"([{"role": "user", "content": [{"type": "text",
                                                   "text": "Weather in Oslo?"}]}])"));
  EXPECT_EQ(first.at("tools"), json::array({json::object{{"type", "function"},
                                                         {"function", json::object{
                                                                          {"name", "get_weather"},
                                                                          {"description", "Current weather of a city."},
                                                                          {"parameters", tool->input_schema}}}}}));
  // The second request replays the conversation: the question, the assistant's tool call and the
  // tool's result under the same call id. The arguments were parsed and written out again, so
  // {"city": "Oslo"} comes back without the space, and the comparison of this inner string is
  // exact.
  EXPECT_EQ(requests[1].json().at("messages"), json::parse(R"([
      {"role": "user", "content": [{"type": "text", "text": "Weather in Oslo?"}]},
      {"role": "assistant", "content": null,
       "tool_calls": [{"id": "call_1", "type": "function",
                       "function": {"name": "get_weather", "arguments": "{\"city\":\"Oslo\"}"}}]},
      {"role": "tool", "tool_call_id": "call_1", "content": "Sunny in Oslo"}])"));
}

TEST(ChatOpenAIEndToEnd, StreamedAnswerWithToolCallsAndUsage) {
  FakeServer server;
  // The server replies with a sequence of chunks, and the emitter passed to the call below is what
  // makes the invoker stream.
  server.route("POST", "/v1/chat/completions", chat_completions({.chunks = scripted_tool_stream()}));
  li::LMInvokerOptions base;
  base.tools = std::vector<s::LMTool>{qorv_test::weather_tool(), qorv_test::time_tool()};
  auto invoker = make(server, std::move(base));
  qorv_test::EventCollector events;

  const s::LMOutput output = invoke(*invoker, std::string("Weather in Paris?"), {.event_emitter = events.emitter});

  // Only text reaches the listener. The pieces of the two tool calls produce no events and show up
  // in the final output alone.
  EXPECT_EQ(events.summary(), (std::vector<std::string>{"response_start:", "response:Let me ", "response:check.",
                                                        "response_end:"}));
  const json::object body = server.requests().at(0).json().as_object();
  EXPECT_EQ(body.at("stream"), true);
  // In a streamed Chat Completions call, usage is sent only when include_usage asks for it. The
  // chat model's own option for this is named stream_usage, and it has to be translated, not
  // copied into the body.
  EXPECT_EQ(body.at("stream_options"), (json::object{{"include_usage", true}}));
  EXPECT_EQ(body.at("temperature"), 0);
  EXPECT_FALSE(body.contains("stream_usage"));

  EXPECT_EQ(output.text(), "Let me check.");
  const auto calls = output.tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (s::ToolCall{"call_a", "get_weather", u::AnyMap{{"city", "Paris"}}, {}}));
  // A call without arguments must come out as an empty map, not as a failed parse.
  EXPECT_EQ(calls[1], (s::ToolCall{"call_b", "get_time", u::AnyMap{}, {}}));
  EXPECT_EQ(output.token_usage->input_tokens, 12);
  EXPECT_EQ(output.token_usage->output_tokens, 9);
  EXPECT_EQ(output.finish_details, (u::AnyMap{{"finish_reason", "tool_calls"}}));
}

TEST(ChatOpenAIEndToEnd, StructuredOutputAsksForTheSchema) {
  FakeServer server;
  server.route("POST", "/v1/chat/completions", chat_completions({.completion = text_completion(R"({"city": "Oslo"})")}));
  // The title is not decoration: it becomes the name of the json_schema entry in the request,
  // while the schema itself is sent whole, title included.
  const json::object schema{{"title", "Weather"},
                            {"type", "object"},
                            {"properties", json::object{{"city", json::object{{"type", "string"}}}}}};
  li::LMInvokerOptions base;
  base.response_schema = s::ResponseSchema(schema);
  auto invoker = make(server, std::move(base));

  const s::LMOutput output = invoke(*invoker, std::string("Where?"));
  EXPECT_EQ(std::get<u::AnyMap>(*output.structured_output()), (u::AnyMap{{"city", "Oslo"}}));
  // Usage has to survive the structured path as well, where the answer reaches the invoker
  // together with its parsed value.
  EXPECT_EQ(output.token_usage->input_tokens, 5);
  EXPECT_EQ(server.requests().at(0).json().at("response_format"),
            (json::object{{"type", "json_schema"}, {"json_schema", json::object{{"name", "Weather"}, {"schema", schema}}}}));
}

TEST(ChatOpenAIEndToEnd, ProviderErrorsAreTranslated) {
  FakeServer server;
  // Here the HTTP status carries the failure, and 429 has to become the specific rate-limit error.
  server.route("POST", "/v1/chat/completions",
               qorv_test::Reply::json(error_body("Slow down", "rate_limit_exceeded", "requests"), 429));
  auto invoker = make(server);
  EXPECT_THROW(invoke(*invoker, std::string("Hi")), ex::ProviderRateLimitError);

  FakeServer embedded;
  // This time the error sits in the body of a reply for which no error status is set, so checking
  // the status alone would miss it. EXPECT_THROW also accepts derived classes, so the test fixes
  // only the base type.
  embedded.route("POST", "/v1/chat/completions", qorv_test::Reply::json(embedded_error_completion()));
  auto second = make(embedded);
  EXPECT_THROW(invoke(*second, std::string("Hi")), ex::BaseInvokerError);
}

// Identifiers naming classes nobody registered build nothing.
TEST(ChatOpenAIEndToEnd, BuilderRefusesUnregisteredClassPaths) {
  // Two different failures, both raised while building and before any request: the first path
  // names an unknown package, the second a known package without such a class.
  EXPECT_THROW(li::build_lm_invoker("langchain/some_package.SomeChat:m", u::Value(u::AnyMap{{"api_key", "k"}})),
               qorv_core::OptionalPackageError);
  EXPECT_THROW(li::build_lm_invoker("langchain/langchain_openai.ChatUnknown:m", u::Value(u::AnyMap{{"api_key", "k"}})),
               u::LangChainClassNotFoundError);
}

}  // namespace QORV_UNITY_ID
