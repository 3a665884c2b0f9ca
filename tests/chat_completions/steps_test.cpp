// The Chat Completions invoker's pure steps: construction settings, request configuration,
// message formatting and tool-call argument normalisation.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "qorv_zavodizod/utils/openai.hpp"
#include "support.hpp"
#include "test_peer.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace cc_test;
namespace ex = qorv_zavodizod::exceptions;
using Peer = lm::ChatCompletionsTestPeer;

std::shared_ptr<lm::OpenAIChatCompletionsLMInvoker> offline(lm::OpenAIChatCompletionsOptions options = {}) {
  if (options.model_name.empty()) options.model_name = "m";
  if (!options.api_key) options.api_key = "k";
  return lm::OpenAIChatCompletionsLMInvoker::create(std::move(options));
}

// Exposes the provider-name rule.
class Probe : public lm::OpenAIChatCompletionsLMInvoker {
 public:
  using OpenAIChatCompletionsLMInvoker::OpenAIChatCompletionsLMInvoker;
  using OpenAIChatCompletionsLMInvoker::_builtin_config;
  std::string provider_name() const { return _get_otel_provider_name(); }
};

TEST(ChatCompletionsSteps, ConstructionFixesClientArgumentsIdentifierAndProviderName) {
  // The client reads the key from the variable; without one the invoker is refused.
  qorv_test::EnvGuard env("OPENAI_API_KEY", "sk-env");
  struct Case {
    std::string base_url;
    std::string model_id;
    std::string provider;
  };
  const std::vector<Case> cases{
      {"https://api.openai.com/v1", "openai-chat-completions/m", "openai"},
      {"https://api.openai.com/v1/", "openai-chat-completions/m", "openai"},
      {"https://api.groq.com/openai/v1/", "openai-chat-completions/https://api.groq.com/openai/v1/:m", "groq"},
      {"https://api.z.ai/api/paas/v4", "openai-chat-completions/https://api.z.ai/api/paas/v4:m", "zai"},
      {"https://API.openai.com/v1", "openai-chat-completions/https://API.openai.com/v1:m", "unknown"},
      {"http://localhost:8000/v1", "openai-chat-completions/http://localhost:8000/v1:m", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    lm::OpenAIChatCompletionsOptions options{.model_name = "m", .base_url = c.base_url};
    auto invoker = lm::make_invoker<Probe>(std::move(options));
    EXPECT_EQ(invoker->model_id(), c.model_id);
    EXPECT_EQ(invoker->provider_name(), c.provider);
    EXPECT_EQ(invoker->client_kwargs().at("base_url"), utils::Value(c.base_url));
  }

  lm::OpenAIChatCompletionsOptions options{.model_name = "m"};
  options.model_kwargs = utils::AnyMap{{"timeout", 1}, {"max_retries", 5}, {"base_url", "x"}, {"organization", "org"}};
  options.base.retry_config = json::object{{"timeout", 5.0}};
  auto invoker = lm::make_invoker<Probe>(std::move(options));
  EXPECT_EQ(invoker->client_kwargs(), (utils::AnyMap{{"timeout", 5.0},
                                                     {"max_retries", 0},
                                                     {"base_url", "https://api.openai.com/v1"},
                                                     {"organization", "org"},
                                                     {"api_key", nullptr}}));
  EXPECT_FALSE(invoker->include_raw_response());
  EXPECT_EQ(offline()->client_kwargs().at("timeout"), utils::Value(30.0));
}

TEST(ChatCompletionsSteps, BuiltinConfigFollowsToolsSchemaAndThinking) {
  lm::OpenAIChatCompletionsOptions options{.model_name = "m", .api_key = "k"};
  options.base.tools = std::vector<schema::LMTool>{weather_tool()};
  options.base.thinking = schema::ThinkingConfig(
      true, "high", utils::AnyMap{{"reasoning_effort", "low"}, {"tools", "replaced"}, {"extra", 1}});
  auto invoker = lm::make_invoker<Probe>(std::move(options));
  EXPECT_EQ(invoker->_builtin_config, (json::object{{"tools", "replaced"}, {"reasoning_effort", "high"}, {"extra", 1}}));

  lm::OpenAIChatCompletionsOptions plain{.model_name = "m", .api_key = "k"};
  plain.base.tools = std::vector<schema::LMTool>{weather_tool()};
  plain.base.response_schema = json::object{};
  plain.base.thinking = schema::ThinkingConfig(false, "high");
  auto second = lm::make_invoker<Probe>(std::move(plain));
  // Tool schemas go out unchanged (optional "days" stays optional); an empty schema is no schema.
  EXPECT_EQ(second->_builtin_config, (json::object{{"tools", json::array{Peer::_format_tool(
                                                                  weather_tool())}}}));
  EXPECT_EQ(second->_builtin_config.at("tools").at(0).at("function").at("parameters"), weather_tool().input_schema);
  second->clear_tools();
  EXPECT_TRUE(second->_builtin_config.empty());

  // Every object level becomes strict (definitions, the top level, objects nested inline); a
  // missing title gives the default name.
  const json::object schema = json::parse(R"({"type": "object",
      "properties": {"inner": {"$ref": "#/$defs/Inner"}, "note": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null},
                     "inline": {"type": "object", "properties": {"y": {"type": "string"}}}},
      "$defs": {"Inner": {"type": "object", "properties": {"x": {"type": "integer", "default": 1}}}}})").as_object();
  EXPECT_EQ(Peer::_format_response_schema(schema), json::parse(R"({"type": "json_schema",
      "json_schema": {"name": "response_schema", "strict": true, "schema": {"type": "object",
          "properties": {"inner": {"$ref": "#/$defs/Inner"}, "note": {"type": "string"},
                         "inline": {"type": "object", "properties": {"y": {"type": "string"}}, "required": ["y"], "additionalProperties": false}},
          "$defs": {"Inner": {"type": "object", "properties": {"x": {"type": "integer"}}, "required": ["x"], "additionalProperties": false}},
          "required": ["inner", "note", "inline"], "additionalProperties": false}}})"));
}

TEST(ChatCompletionsSteps, MessagesBecomeWireMessages) {
  // A service that takes thinking back as "reasoning_content".
  auto invoker = offline({.base_url = "https://api.z.ai/api/paas/v4"});
  schema::ToolCall call{.id = "c1", .name = "f", .args = utils::AnyMap{{"n", 1}, {"s", "café"}}};
  schema::ToolCall empty_call{.id = "c2", .name = "g", .args = {}};
  schema::Thinking thought;
  thought.thinking = "why";
  schema::Thinking blank;
  auto image = schema::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n0000", 12), "a.png");
  image->mime_type = "image/png";
  auto audio = schema::Attachment::from_bytes("RIFFdata", "a.wav");
  audio->mime_type = "audio/pcm";
  audio->extension = "pcm";
  auto doc = schema::Attachment::from_bytes("{}", "d.json");
  doc->mime_type = "application/json";
  auto video_url = std::make_shared<schema::attachment::URLAttachment>(
      schema::Attachment::Fields{.data = "v", .filename = "v.mp4", .mime_type = "video/mp4", .extension = "mp4",
                                 .url = "https://x/v.mp4"});
  auto image_url = std::make_shared<schema::attachment::URLAttachment>(
      schema::Attachment::Fields{.data = "i", .filename = "i.jpg", .mime_type = "image/jpeg", .extension = "jpg",
                                 .url = "https://x/i.jpg"});

  struct Case {
    const char* name;
    schema::Message message;
    const char* wire;
  };
  const std::vector<Case> cases{
      {"user text", schema::Message::user("Hi"), R"([{"role": "user", "content": [{"type": "text", "text": "Hi"}]}])"},
      {"assistant tool calls only", schema::Message::assistant({call, empty_call}),
       R"([{"role": "assistant", "content": "", "tool_calls": [
           {"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{\"n\": 1, \"s\": \"caf\\u00e9\"}"}},
           {"id": "c2", "type": "function", "function": {"name": "g", "arguments": "{}"}}]}])"},
      {"assistant keeps the first text and thinking", schema::Message::assistant({thought, "one", "two", call}),
       R"([{"role": "assistant", "content": "one", "tool_calls": [{"id": "c1", "type": "function",
           "function": {"name": "f", "arguments": "{\"n\": 1, \"s\": \"caf\\u00e9\"}"}}], "reasoning_content": "why"}])"},
      {"assistant empty thinking", schema::Message::assistant({blank, "t"}),
       R"([{"role": "assistant", "content": "t"}])"},
      {"a tool message per result, then the other contents",
       schema::Message::user({"also", schema::ToolResult{"c1", "out"}, schema::ToolResult{"c2", "x"}}),
       R"([{"role": "tool", "tool_call_id": "c1", "content": "out"}, {"role": "tool", "tool_call_id": "c2", "content": "x"},
           {"role": "user", "content": [{"type": "text", "text": "also"}]}])"},
      {"tool results only", schema::Message::user(schema::MessageContent(schema::ToolResult{"c1", "out"})),
       R"([{"role": "tool", "tool_call_id": "c1", "content": "out"}])"},
      {"attachments", schema::Message::user({image, audio, doc, video_url, image_url}),
       R"([{"role": "user", "content": [
           {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw0KGgowMDAw"}},
           {"type": "input_audio", "input_audio": {"data": "UklGRmRhdGE=", "format": "pcm"}},
           {"type": "file", "file": {"file_data": "data:application/json;base64,e30=", "filename": "d.json"}},
           {"type": "video_url", "video_url": {"url": "https://x/v.mp4"}},
           {"type": "image_url", "image_url": {"url": "https://x/i.jpg"}}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Peer::_format_message(*invoker, c.message), json::parse(c.wire));
  }
  // Key order is part of the wire form.
  const auto wire = Peer::_format_message(*invoker, cases[2].message).at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& entry : wire) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "content", "tool_calls", "reasoning_content"}));

  for (const char* bad : {"image", "image/png/x"}) {
    auto attachment = schema::Attachment::from_bytes("abc", "f");
    attachment->mime_type = bad;
    EXPECT_THROW(Peer::_format_message(*invoker, schema::Message::user(schema::MessageContent(attachment))),
                 ex::ZavodizodValueError)
        << bad;
  }
}

TEST(ChatCompletionsSteps, StringArgumentsAreParsedUnlessTheSchemaSaysString) {
  qorv_core::Tool tool;
  tool.name = "t";
  tool.input_schema = json::parse(R"({"type": "object", "properties": {
      "count": {"type": "integer"}, "name": {"type": "string"},
      "maybe": {"anyOf": [{"type": "string"}, {"type": "null"}]}, "listed": {"type": ["string", "null"]},
      "obj": {"type": "object"}, "choice": {"oneOf": [{"type": "number"}, {"type": "string"}]}}})").as_object();
  lm::OpenAIChatCompletionsOptions options{.model_name = "m", .api_key = "k"};
  options.base.tools = std::vector<schema::LMTool>{tool};
  auto invoker = offline(std::move(options));

  struct Case {
    const char* arg;
    utils::Value in;
    utils::Value out;
  };
  const std::vector<Case> cases{
      {"count", "42", 42},
      {"count", "forty-two", "forty-two"},
      {"name", "42", "42"},
      {"maybe", "null", "null"},
      {"listed", "null", nullptr},
      {"choice", "7", "7"},
      {"obj", R"({"inner": "[1]"})", utils::AnyMap{{"inner", "[1]"}}},
      {"unknown", "true", true},
      {"unknown", "[1, 2]", utils::ValueList{1, 2}},
      {"unknown", "hello", "hello"},
      {"count", 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arg) + " " + c.in.repr());
    schema::ToolCall call{.id = "1", .name = "t", .args = utils::AnyMap{{c.arg, c.in}}};
    EXPECT_EQ(Peer::_normalize_tool_call(*invoker, call).args.at(c.arg), c.out);
  }
  schema::ToolCall other{.id = "2", .name = "other", .args = utils::AnyMap{{"count", "42"}}};
  EXPECT_EQ(Peer::_normalize_tool_call(*invoker, other).args.at("count"), utils::Value("42"));

  // Every tool call of an output is normalised in place; the items keep their order.
  schema::LMOutput output;
  output.add_text(std::string("a"));
  output.add_tool_call(schema::ToolCall{.id = "1", .name = "t", .args = utils::AnyMap{{"count", "1"}}});
  output.add_tool_call(schema::ToolCall{.id = "2", .name = "t", .args = utils::AnyMap{{"count", "2"}}});
  Peer::_normalize_output_tool_calls(*invoker, output);
  ASSERT_EQ(output.outputs.size(), 3u);
  EXPECT_EQ(output.tool_calls()[0].args.at("count"), utils::Value(1));
  EXPECT_EQ(output.tool_calls()[1].args.at("count"), utils::Value(2));
}

TEST(ChatCompletionsSteps, StandardOutputReadsEveryChoiceAndDropsUnrequestedToolCalls) {
  auto invoker = offline();
  const json::value completion = json::parse(R"({"choices": [
      {"message": {"content": "A", "tool_calls": [{"id": "x", "function": {"name": "f", "arguments": "not json"}}]}},
      {"message": null},
      {"message": {"content": "ignored", "refusal": "No."}}],
      "provider": 7, "usage": {"prompt_tokens": 1, "completion_tokens": 1, "is_byok": 1}})");
  schema::LMOutput output = Peer::_process_standard_output(*invoker, completion);
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"A", "No."}));
  EXPECT_EQ(*output.metadata.find("provider"), utils::Value("7"));
  EXPECT_FALSE(output.metadata.contains("is_byok"));
  EXPECT_TRUE(output.finish_details.empty());

  // Usage fields that real services leave out count as zero.
  schema::LMOutput sparse = Peer::_process_standard_output(*invoker, json::parse(R"({"choices": [],
      "usage": {"prompt_tokens": 4, "total_tokens": 4, "is_byok": false}})"));
  ASSERT_TRUE(sparse.token_usage.has_value());
  EXPECT_EQ(sparse.token_usage->input_tokens, 4);
  EXPECT_EQ(sparse.token_usage->output_tokens, 0);
  EXPECT_EQ(*sparse.metadata.find("is_byok"), utils::Value(false));

  for (const char* ignored : {R"({"error": {}, "choices": []})", R"({"error": null, "choices": []})"})
    EXPECT_NO_THROW(Peer::_process_standard_output(*invoker, json::parse(ignored))) << ignored;
  try {
    Peer::_process_standard_output(*invoker, json::parse(R"({"error": {"message": "boom", "code": 429}})"));
    ADD_FAILURE() << "no error";
  } catch (const utils::OpenAIEmbeddedError& e) {
    EXPECT_STREQ(e.what(), "boom");
    EXPECT_EQ(e.status_code, 429);
  }

  lm::OpenAIChatCompletionsOptions with_tools{.model_name = "m", .api_key = "k"};
  with_tools.base.tools = std::vector<schema::LMTool>{weather_tool()};
  auto tooled = offline(std::move(with_tools));
  EXPECT_THROW(Peer::_process_standard_output(*tooled, completion), std::exception);
  // A call of a tool without parameters may come without argument text.
  for (const char* call : {R"({"id": "z", "function": {"name": "get_weather"}})",
                           R"({"id": "z", "function": {"name": "get_weather", "arguments": ""}})"}) {
    json::value body = json::parse(R"({"choices": [{"message": {"tool_calls": []}}]})");
    body.at("choices").at(0).at("message").at("tool_calls").as_array().push_back(json::parse(call));
    const auto calls = Peer::_process_standard_output(*tooled, body).tool_calls();
    ASSERT_EQ(calls.size(), 1u) << call;
    EXPECT_EQ(calls[0].args, utils::AnyMap{}) << call;
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
