// The request bodies of both OpenAI invokers, captured over a real socket for one invocation per
// feature, checked against the provider's published OpenAPI document.
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "chat_completions/test_peer.hpp"
#include "openai_responses/fake_responses.hpp"
#include "provider_clients_openai/fake_chat.hpp"
#include "qorv_zavodizod/lm_invoker/deepseek_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"
#include "support/fake_server.hpp"
#include "support/openapi_check.hpp"
#include "support/tools.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
using qorv_test::FakeServer;
using qorv_test::Reply;

// ---------------------------------------------------------------- the features

qorv_core::Tool tool(std::string name, std::optional<std::string> description) {
  // Keeps the parameter schema of the shared weather tool and swaps only name and description. A
  // nullopt description stands for a tool that has none, which the body must show by leaving the
  // member out.
  qorv_core::Tool t = qorv_test::weather_tool();
  t.name = std::move(name);
  t.description = std::move(description);
  return t;
}

schema::AttachmentPtr png() {
  auto image = schema::Attachment::from_base64(responses_fake::kPngBase64, "dot.png");
  // Set by hand, so the media type in the body does not depend on what from_base64 works out.
  image->mime_type = "image/png";
  return image;
}

schema::AttachmentPtr image_url() {
  // Media type and extension are given as fields and not derived from the URL.
  return std::make_shared<schema::attachment::URLAttachment>(schema::Attachment::Fields{
      .data = "", .filename = "cat.jpg", .mime_type = "image/jpeg", .extension = "jpg", .url = "https://example.com/cat.jpg"});
}

schema::ToolCall call(std::string id, std::string city) {
  return {.id = std::move(id), .name = "get_weather", .args = utils::AnyMap{{"city", std::move(city)}}};
}

schema::Thinking thought() {
  schema::Thinking t;
  // The Responses invoker sends this id back with the reasoning item, so checks further down
  // compare it literally.
  t.id = "rs_1";
  t.thinking = "The user wants the weather.";
  return t;
}

// Has no "required" or "additionalProperties" at any level, and a nullable "sky" with a default.
// Objects sit at the top, under a property and inside array items, so the strict form has to be
// made at each of these places.
const json::object kNestedSchema = json::parse(R"({"title": "Weather Report", "type": "object",
    "properties": {"city": {"type": "string"},
                   "today": {"type": "object", "properties": {"high": {"type": "number"},
                                                             "sky": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null}}},
                   "days": {"type": "array", "items": {"type": "object", "properties": {"day": {"type": "string"}}}}}})")
                                       .as_object();

struct Feature {
  // Shown when a check fails, and also the key for feature_named: renaming a feature here means
  // changing the tests that ask for it.
  std::string name;
  std::vector<schema::Message> input;
  // Does nothing by default, so a feature without options can leave it out. It works on the
  // options common to both invokers, which lets one feature serve both.
  std::function<void(lm::LMInvokerOptions&)> configure = [](lm::LMInvokerOptions&) {};
  bool stream = false;
  // The model answers the first call with a preamble and two calls of get_weather, so the
  // invoker's own tool loop sends a second request.
  bool tool_loop = false;
};

// Builds the list anew on each call, so callers may keep or move what they get.
std::vector<Feature> features() {
  using schema::Message;
  using schema::MessageContent;
  auto with_tools = [](std::vector<schema::LMTool> tools) {
    // Captures the tools by copy: the returned function runs long after the parameter of
    // with_tools is gone.
    return [tools](lm::LMInvokerOptions& o) { o.tools = tools; };
  };
  auto with_schema = [](json::object s) { return [s](lm::LMInvokerOptions& o) { o.response_schema = s; }; };
  const std::vector<schema::LMTool> weather{tool("get_weather", "Weather of a city")};
  return {
      {"text", {Message::user("Hello")}},
      {"system", {Message::system("Be brief."), Message::user("Hello")}},
      {"history", {Message::user("Hi"), Message::assistant("Hello! How can I help?"), Message::user("Tell a joke")}},
      {"image from bytes", {Message::user({"What is this?", png()})}},
      {"image from URL", {Message::user({"What is this?", image_url()})}},
      {"tool with description", {Message::user("Weather in Paris?")}, with_tools(weather)},
      {"tool without description", {Message::user("Weather in Paris?")}, with_tools({tool("get_weather", std::nullopt)})},
      {"tool round trip, one result",
       {Message::user("Weather in Paris?"), Message::assistant(MessageContent(call("call_1", "Paris"))),
        Message::user(MessageContent(schema::ToolResult{"call_1", "Sunny"}))},
       with_tools(weather)},
      {"tool round trip, two results in one message",
       {Message::user("Weather in Paris and Rome?"),
        Message::assistant({call("call_1", "Paris"), call("call_2", "Rome")}),
        Message::user({schema::ToolResult{"call_1", "Sunny"}, schema::ToolResult{"call_2", "Rain"}})},
       with_tools(weather)},
      {"text preamble with tool calls",
       {Message::user("Weather in Paris and Rome?"),
        Message::assistant({"Let me check both.", call("call_1", "Paris"), call("call_2", "Rome")}),
        Message::user(MessageContent(schema::ToolResult{"call_1", "Sunny"})),
        Message::user(MessageContent(schema::ToolResult{"call_2", "Rain"}))},
       with_tools(weather)},
      {"tool loop after a preamble", {Message::user("Weather in Paris and Rome?")}, with_tools(weather), false, true},
      {"response schema with a title", {Message::user("Report")}, with_schema(kNestedSchema)},
      {"response schema without a title",
       {Message::user("Report")},
       with_schema(json::parse(R"({"type": "object", "properties": {"answer": {"type": "string"}}})").as_object())},
      {"thinking", {Message::user("Hard question")}, [](lm::LMInvokerOptions& o) { o.thinking = schema::ThinkingConfig(true, "low"); }},
      {"thinking without effort", {Message::user("Hard question")}, [](lm::LMInvokerOptions& o) { o.thinking = true; }},
      {"thinking in history",
       {Message::user("Weather in Paris?"), Message::assistant({thought(), call("call_1", "Paris")}),
        Message::user(MessageContent(schema::ToolResult{"call_1", "Sunny"}))},
       [weather](lm::LMInvokerOptions& o) {
         // The outer lambda copies weather for the same reason: features() has returned by the
         // time an invoker is configured.
         o.tools = weather;
         o.thinking = true;
       }},
      {"streaming", {Message::user("Hello")}, [](lm::LMInvokerOptions&) {}, true},
      {"streaming with tools", {Message::user("Weather in Paris?")}, with_tools(weather), true},
  };
}

// ---------------------------------------------------------------- the two invokers

struct Api {
  // The members below are plain function pointers, so neither function can carry state of its own;
  // what a handler must remember lives inside the Handler it returns.
  std::string name;
  std::string operation;  // the OpenAPI operation the body is checked against
  // The route on the fake server. It has the "/v1" of the base URL in front, which the operation
  // above lacks.
  std::string path;
  // Replies: a text answer, a streamed text answer, and a preamble with two tool calls.
  qorv_test::Handler (*handler)(bool tool_loop);
  // Applies the feature's configure to the options before the invoker is created from them.
  std::shared_ptr<lm::BaseLMInvoker> (*make)(const FakeServer&, const Feature&);
};

// A JSON text, so that it also serves as structured output.
constexpr const char* kAnswer = R"({"done": true})";

json::value responses_text() { return responses_fake::response(json::array{responses_fake::message(kAnswer)}); }

// The events of one streamed answer in order: opening, text part, delta, finished text, completed
// response. The last carries the same response as the reply without streaming, so both ways end in
// the same answer.
std::vector<json::value> responses_text_stream() {
  return {{{"type", "response.created"}, {"sequence_number", 0}},
          {{"type", "response.content_part.added"}, {"part", {{"type", "output_text"}}}},
          {{"type", "response.output_text.delta"}, {"delta", kAnswer}},
          {{"type", "response.output_text.done"}, {"text", kAnswer}},
          {{"type", "response.completed"}, {"response", responses_text()}}};
}

json::value responses_tool_calls() {
  auto fn = [](const char* id, const char* city) {
    // An item has two ids: "fc_call_1" names the item itself, while "call_1" is the one a tool
    // result refers to. The arguments are a JSON text, such as {"city": "Paris"} in a string, not
    // a nested object.
    return json::value{{"type", "function_call"},
                       {"id", std::string("fc_") + id},
                       {"call_id", id},
                       {"name", "get_weather"},
                       {"arguments", std::string("{\"city\": \"") + city + "\"}"},
                       {"status", "completed"}};
  };
  return responses_fake::response(
      json::array{responses_fake::message("Let me check both."), fn("call_1", "Paris"), fn("call_2", "Rome")});
}

qorv_test::Handler responses_handler(bool tool_loop) {
  // The count is shared, so copies of the handler go on counting together and "first" means the
  // first request to the server.
  auto calls = std::make_shared<int>(0);
  return [tool_loop, calls](const qorv_test::RecordedRequest& request) {
    // The old value is compared, so the first request sees 0. In a tool loop it is answered with
    // calls and the next one with text, which ends the loop; otherwise every request gets the
    // text.
    const bool first = (*calls)++ == 0;
    if (tool_loop && first) return Reply::json(responses_tool_calls());
    // Both forms of the answer are supplied, since features with and without streaming run through
    // this handler.
    return responses_fake::responses(responses_text(), responses_text_stream())(request);
  };
}

std::shared_ptr<lm::BaseLMInvoker> responses_invoker(const FakeServer& server, const Feature& feature) {
  lm::OpenAILMInvokerOptions options = responses_fake::options_for(server);
  // Runs after the server's options are filled in, so the feature's settings win where both touch
  // the same one.
  feature.configure(options.base);
  return lm::OpenAILMInvoker::create(std::move(options));
}

json::value chat_tool_calls() {
  auto fn = [](const char* id, const char* city) {
    // Unlike in the Responses form, a call has a single id, and name and arguments sit one level
    // down under "function".
    return json::value{{"id", id},
                       {"type", "function"},
                       {"function", {{"name", "get_weather"}, {"arguments", std::string("{\"city\": \"") + city + "\"}"}}}};
  };
  json::value completion = openai_fake::text_completion("Let me check both.");
  // A reference into completion, so the edits below land in the value that is returned. The text
  // stays in "content" beside the new "tool_calls", which makes it the preamble.
  json::object& choice = completion.at("choices").as_array()[0].as_object();
  choice["message"].as_object()["tool_calls"] = json::array{fn("call_1", "Paris"), fn("call_2", "Rome")};
  // The completion started out as a plain text answer; its finish reason has to agree with the
  // calls now in it.
  choice["finish_reason"] = "tool_calls";
  return completion;
}

qorv_test::Handler chat_handler(bool tool_loop) {
  auto calls = std::make_shared<int>(0);
  // Holds the answer in both forms: a whole completion, and chunks with the text, the stop reason
  // and the token usage. The handler takes a copy, since it outlives this function.
  openai_fake::ChatScript text{.completion = openai_fake::text_completion(kAnswer),
                               .chunks = {openai_fake::delta_chunk({{"role", "assistant"}, {"content", kAnswer}}),
                                          openai_fake::delta_chunk({}, "stop"), openai_fake::usage_chunk(5, 2)}};
  return [tool_loop, calls, text](const qorv_test::RecordedRequest& request) {
    const bool first = (*calls)++ == 0;
    if (tool_loop && first) return Reply::json(chat_tool_calls());
    return openai_fake::chat_completions(text)(request);
  };
}

std::shared_ptr<lm::BaseLMInvoker> chat_invoker(const FakeServer& server, const Feature& feature) {
  lm::OpenAIChatCompletionsOptions options;
  options.model_name = "gpt-test";
  options.api_key = "sk-test";
  options.base_url = server.url("/v1");
  feature.configure(options.base);
  return lm::OpenAIChatCompletionsLMInvoker::create(std::move(options));
}

const std::vector<Api>& apis() {
  // The order matters: the checks below take the Responses API as apis()[0] and Chat Completions
  // as apis()[1]. The list is static, so references to its entries stay valid.
  static const std::vector<Api> list{
      {"Responses", "POST /responses", "/v1/responses", responses_handler, responses_invoker},
      {"Chat Completions", "POST /chat/completions", "/v1/chat/completions", chat_handler, chat_invoker},
  };
  return list;
}

// Every request body one invocation of `feature` sends.
std::vector<json::value> capture(const Api& api, const Feature& feature) {
  // A new server for each capture, so the recorded requests come from this one invocation and the
  // handler's count starts at zero.
  FakeServer server;
  server.route("POST", api.path, api.handler(feature.tool_loop));
  auto invoker = api.make(server, feature);
  lm::InvokeArgs args;
  // The emitter is all that sets a streaming feature apart from a plain one.
  if (feature.stream) args.event_emitter = std::make_shared<qorv_core::EventEmitter>();
  // Two model calls: one answered with the tool calls, one that sends the results back. This is
  // why such a feature gives two bodies.
  if (feature.tool_loop) args.max_calls = 2;
  // A copy, because feature is const and the input is moved into the invoker. The lambda below can
  // therefore run only once.
  schema::LMInput input = feature.input;
  qorv_test::run_task([&]() { return invoker->invoke(std::move(input), std::move(args)); });
  std::vector<json::value> bodies;
  for (const auto& request : server.requests()) bodies.push_back(request.json());
  return bodies;
}

// Turns the input items into short labels for comparing their order. An item without a "type" is a
// plain message and is labelled with its role: {"role": "user"} gives "message:user", while a call
// gives "function_call".
std::vector<std::string> input_types(const json::value& body) {
  std::vector<std::string> out;
  for (const auto& item : body.at("input").as_array()) {
    const json::object& o = item.as_object();
    out.emplace_back(o.contains("type") ? std::string(o.at("type").as_string())
                                        : "message:" + std::string(o.at("role").as_string()));
  }
  return out;
}

// The counterpart for Chat Completions bodies, where each message has a role and no item types
// exist.
std::vector<std::string> roles(const json::value& body) {
  std::vector<std::string> out;
  for (const auto& m : body.at("messages").as_array()) out.emplace_back(m.at("role").as_string());
  return out;
}

// ---------------------------------------------------------------- the checks

TEST(OpenAIRequestBodies, EveryFeatureOfBothInvokersMatchesThePublishedSchema) {
  for (const Api& api : apis()) {
    for (const Feature& feature : features()) {
      SCOPED_TRACE(api.name + ": " + feature.name);
      std::vector<json::value> bodies;
      // bodies is declared outside because the macro wraps its statement in a block of its own. A
      // failure here or in the count below ends the whole test, so later features are then not
      // checked.
      ASSERT_NO_THROW(bodies = capture(api, feature));
      // A tool loop sends the question first and then the conversation with the tool results;
      // other features send one request.
      ASSERT_EQ(bodies.size(), feature.tool_loop ? 2u : 1u);
      for (const auto& body : bodies) EXPECT_TRUE(qorv_test::matches_openai_schema(api.operation, body));
    }
  }
}

// Returns a copy, since the list it searches is a temporary that is gone afterwards.
Feature feature_named(std::string_view name) {
  for (auto& f : features())
    if (f.name == name) return f;
  // An unknown name throws, so a misspelt one fails the test instead of checking some other
  // feature.
  throw std::invalid_argument(std::string(name));
}

TEST(OpenAIRequestBodies, ToolCallsResultsAndThinkingAreInputItemsOfTheirOwn) {
  const Api& responses = apis()[0];
  // The tool loop after a preamble: the text stays a message, the calls and results follow it.
  const auto loop = capture(responses, feature_named("tool loop after a preamble"));
  // The second request repeats the conversation: the question, the preamble, two calls, then two
  // results. The calls stand together before the results and are not paired with them.
  EXPECT_EQ(input_types(loop.at(1)), (std::vector<std::string>{"message:user", "message:assistant", "function_call",
                                                               "function_call", "function_call_output",
                                                               "function_call_output"}));
  // The assistant's own text goes back as "output_text", the content type for what the model said.
  EXPECT_EQ(loop.at(1).at("input").at(1).at("content"),
            json::parse(R"([{"type": "output_text", "text": "Let me check both."}])"));

  // Contents keep their order around the items between them.
  const auto mixed = capture(
      responses, {"mixed", {schema::Message::user("Q"),
                            schema::Message::assistant({"before", thought(), call("call_1", "Paris"), "after"})}});
  // "before" and "after" are not joined: each becomes an assistant message of its own, with the
  // reasoning and the call between them.
  EXPECT_EQ(input_types(mixed.at(0)),
            (std::vector<std::string>{"message:user", "message:assistant", "reasoning", "function_call", "message:assistant"}));

  const auto history = capture(responses, feature_named("thinking in history"));
  // The thinking text becomes one summary entry, under the id it came with.
  EXPECT_EQ(history.at(0).at("input").at(1),
            json::parse(R"({"type": "reasoning", "id": "rs_1",
                            "summary": [{"text": "The user wants the weather.", "type": "summary_text"}]})"));
}

TEST(OpenAIRequestBodies, EveryToolResultIsAToolMessage) {
  const Api& chat = apis()[1];
  const auto two = capture(chat, feature_named("tool round trip, two results in one message"));
  // Two results in one user message become two tool messages, each naming its call. Index 3 below
  // is the second of them, the answer to "call_2".
  EXPECT_EQ(roles(two.at(0)), (std::vector<std::string>{"user", "assistant", "tool", "tool"}));
  EXPECT_EQ(two.at(0).at("messages").at(3), json::parse(R"({"role": "tool", "tool_call_id": "call_2", "content": "Rain"})"));

  // Other contents of a message with tool results follow its tool messages.
  const auto mixed = capture(chat, {"mixed", {schema::Message::user("Q"),
                                              schema::Message::assistant(schema::MessageContent(call("call_1", "Paris"))),
                                              schema::Message::user({"Also this:", schema::ToolResult{"call_1", "Sunny"}})}});
  // "Also this:" was written before the result but is sent after it: the API wants tool messages
  // directly behind the assistant message that made the calls.
  EXPECT_EQ(roles(mixed.at(0)), (std::vector<std::string>{"user", "assistant", "tool", "user"}));
  EXPECT_EQ(mixed.at(0).at("messages").at(3).at("content"), json::parse(R"([{"type": "text", "text": "Also this:"}])"));

  const auto loop = capture(chat, feature_named("tool loop after a preamble"));
  EXPECT_EQ(roles(loop.at(1)), (std::vector<std::string>{"user", "assistant", "tool", "tool"}));
  // The preamble stays a plain string on the same message as the calls, whereas the Responses body
  // makes it an item of its own.
  EXPECT_EQ(loop.at(1).at("messages").at(1).at("content"), "Let me check both.");
}

TEST(OpenAIRequestBodies, ToolsWithoutDescriptionLeaveTheFieldOut) {
  const auto body = capture(apis()[1], feature_named("tool without description")).at(0);
  // The whole object is compared, so a "description" of any value, null included, would fail. The
  // default of "unit" stays and only "city" is required: tool parameters are not made strict the
  // way response schemas are.
  EXPECT_EQ(body.at("tools").at(0), json::parse(R"({"type": "function", "function": {"name": "get_weather",
      "parameters": {"type": "object", "properties": {"city": {"type": "string"}, "days": {"type": "integer"},
                                                      "unit": {"type": "string", "default": "C"}},
                     "required": ["city"]}}})"));
}

TEST(OpenAIRequestBodies, ResponseSchemasAreNamedAndStrictAtEveryLevel) {
  // What kNestedSchema has to become. Each of its objects lists all its properties as required and
  // forbids others; "sky" loses its default and its null alternative and is left as a plain
  // string.
  const json::value strict = json::parse(R"({"title": "Weather Report", "type": "object",
      "properties": {"city": {"type": "string"},
                     "today": {"type": "object", "properties": {"high": {"type": "number"}, "sky": {"type": "string"}},
                               "required": ["high", "sky"], "additionalProperties": false},
                     "days": {"type": "array", "items": {"type": "object", "properties": {"day": {"type": "string"}},
                                                         "required": ["day"], "additionalProperties": false}}},
      "required": ["city", "today", "days"], "additionalProperties": false})");
  const auto responses = capture(apis()[0], feature_named("response schema with a title")).at(0);
  // A space is not allowed in the name, so it becomes an underscore; the title inside the schema
  // keeps it.
  EXPECT_EQ(responses.at("text").at("format").at("name"), "Weather_Report");
  EXPECT_EQ(responses.at("text").at("format").at("schema"), strict);
  const auto chat = capture(apis()[1], feature_named("response schema with a title")).at(0);
  // The same name and schema as above, but one level deeper, under "json_schema".
  EXPECT_EQ(chat.at("response_format").at("json_schema").at("name"), "Weather_Report");
  EXPECT_EQ(chat.at("response_format").at("json_schema").at("schema"), strict);

  // The name is mandatory, so a schema without a title gets a fixed one.
  EXPECT_EQ(capture(apis()[0], feature_named("response schema without a title")).at(0).at("text").at("format").at("name"),
            "response_schema");
  EXPECT_EQ(capture(apis()[1], feature_named("response schema without a title"))
                .at(0)
                .at("response_format")
                .at("json_schema")
                .at("name"),
            "response_schema");

  struct Case {
    std::string title;
    std::string name;
  };
  // Six characters over the limit of 64, so the expected name is the first 64 of them.
  const std::string long_title(70, 'a');
  for (const auto& [title, name] : std::vector<Case>{{"Weather Report", "Weather_Report"},
                                                     {"météo-2", "m_t_o-2"},
                                                     {"", "response_schema"},
                                                     {long_title, long_title.substr(0, 64)}}) {
    SCOPED_TRACE(title);
    // Calls the naming function directly. "météo-2" gives "m_t_o-2", one underscore for each "é",
    // although it takes two bytes in UTF-8; replacing byte by byte would give two.
    const std::string got = lm::_response_schema_name(json::object{{"title", title}});
    EXPECT_EQ(got, name);
    // Tests the documented pattern as well, independently of the expected names in the table.
    EXPECT_TRUE(std::regex_match(got, std::regex("^[a-zA-Z0-9_-]{1,64}$")));
  }
}

TEST(OpenAIRequestBodies, ThinkingInHistoryGoesOnlyToServicesThatTakeIt) {
  // Has thinking and a text, so each case can show that leaving out the first does not lose the
  // second.
  const schema::Message turn = schema::Message::assistant({thought(), "Sunny."});
  struct Case {
    const char* base_url;
    bool sent;
  };
  // The public API does not declare "reasoning_content" and Groq refuses it; DeepSeek, Moonshot
  // and Z.AI take it back (and need it after tool calls).
  std::vector<Case> cases{{"https://api.openai.com/v1", false}, {"https://api.groq.com/openai/v1", false},
                          {"https://api.moonshot.ai/v1", true},  {"https://api.z.ai/api/paas/v4", true},
                          {"http://127.0.0.1:1/v1", false}};
  // The base URL alone differs between the cases. The last one, a local address, stands for a host
  // that is not known: there the thinking is left out too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    auto invoker = lm::OpenAIChatCompletionsLMInvoker::create({.model_name = "m", .api_key = "k", .base_url = c.base_url});
    // Formats the message through the test peer without invoking the model, so the hosts in the
    // table are sent no chat request. One turn gives one wire message, hence at(0).
    const json::value wire = lm::ChatCompletionsTestPeer::_format_message(*invoker, turn).at(0);
    EXPECT_EQ(wire.as_object().contains("reasoning_content"), c.sent);
    EXPECT_EQ(wire.at("content"), "Sunny.");
  }
  // No base URL is given here, so the result rests on what this invoker class brings along itself.
  auto deepseek = lm::DeepSeekLMInvoker::create({.model_name = "deepseek-v4-flash", .api_key = "k"});
  EXPECT_EQ(lm::ChatCompletionsTestPeer::_format_message(*deepseek, turn).at(0).at("reasoning_content"),
            "The user wants the weather.");
}

TEST(OpenAIRequestBodies, FileUploadsMatchThePublishedSchema) {
  FakeServer server;
  // The reply only has to let the upload finish; "bytes" is 5 to agree with "hello". What is
  // checked is the request.
  server.route("POST", "/v1/files", Reply::json({{"id", "file_1"}, {"object", "file"}, {"bytes", 5}, {"created_at", 1},
                                                 {"filename", "notes.txt"}, {"purpose", "user_data"}}));
  auto invoker = lm::OpenAILMInvoker::create(responses_fake::options_for(server));
  auto attachment = schema::Attachment::from_bytes("hello", "notes.txt");
  qorv_test::run_task([&] { return invoker->file().upload(attachment); });
  const auto request = server.requests().at(0);
  // An upload is sent as multipart form data, so its fields are first gathered into a value that
  // the schema check can read.
  EXPECT_TRUE(qorv_test::matches_openai_schema("POST /files", qorv_test::multipart_fields(request)));
}

TEST(OpenAIRequestBodies, TheCheckFindsTheFaultsItIsFor) {
  // A body the API refuses for each kind of fault: a wrong type, a missing member, a member no
  // schema declares, a name against the documented pattern.
  struct Case {
    const char* name;
    const char* operation;
    const char* body;
    // The start of the path at which the fault must be reported, as a JSON pointer into the body.
    const char* fault;
  };
  const std::vector<Case> cases{
      {"null description", "POST /chat/completions",
       R"({"model": "m", "messages": [{"role": "user", "content": "x"}],
           "tools": [{"type": "function", "function": {"name": "f", "description": null}}]})",
       "/tools/0"},
      {"null format name", "POST /chat/completions",
       R"({"model": "m", "messages": [{"role": "user", "content": "x"}],
           "response_format": {"type": "json_schema", "json_schema": {"name": null, "schema": {}}}})",
       "/response_format"},
      {"undeclared member", "POST /chat/completions",
       R"({"model": "m", "messages": [{"role": "assistant", "content": "x", "reasoning_content": "r"}]})",
       "/messages/0/reasoning_content"},
      {"name pattern", "POST /responses",
       R"({"model": "m", "input": "x", "text": {"format": {"type": "json_schema", "name": "Weather Report", "schema": {}}}})",
       "/text"},
      {"function call inside a message", "POST /responses",
       R"({"model": "m", "input": [{"role": "assistant", "content": [{"type": "output_text", "text": "a"},
           {"type": "function_call", "call_id": "c", "name": "f", "arguments": "{}"}]}]})",
       "/input"},
      {"unknown embedding option", "CreateEmbeddingRequest", R"({"model": "m", "input": "x", "dims": 3})", "/dims"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first argument is either a method with a path or the plain name of a schema, as in the
    // embedding case.
    const auto faults = qorv_test::openai_schema_faults(c.operation, json::parse(c.body));
    ASSERT_FALSE(faults.empty());
    bool named = false;
    // One matching fault is enough, and a prefix counts: "/tools/0" is also met by a report from
    // deeper inside that tool. Other faults for the same body are allowed.
    for (const auto& f : faults) named = named || f.starts_with(c.fault);
    EXPECT_TRUE(named) << ::testing::PrintToString(faults);
  }
  // The counterpart to the "dims" case: with "dimensions" the same schema accepts the body, which
  // shows that the check does not simply refuse everything.
  EXPECT_TRUE(qorv_test::matches_openai_schema("CreateEmbeddingRequest",
                                               json::parse(R"({"model": "m", "input": ["a", "b"], "dimensions": 3})")));
  // An unknown schema or path throws instead of giving an empty list, which would otherwise read
  // as a body without faults.
  EXPECT_THROW(qorv_test::openai_schema_faults("NoSuchSchema", json::object{}), std::invalid_argument);
  EXPECT_THROW(qorv_test::openai_schema_faults("POST /no-such-path", json::object{}), std::invalid_argument);
}

}  // namespace

}  // namespace QORV_UNITY_ID
