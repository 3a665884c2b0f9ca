// The request bodies of the Anthropic, Bedrock and Gemini invokers (Gemini API and Vertex AI), captured
// over a real socket for one invocation per feature and checked against the JSON Schemas generated
// from each provider's published definition; the Gemini Live client messages likewise.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "provider_clients/google/live_client.hpp"
#include "provider_clients/google/service_account_token.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/bedrock_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/google_lm_invoker.hpp"
#include "qorv_zavodizod/realtime/gemini_live.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "provider_clients/aws/event_stream.hpp"
#include "support/fake_server.hpp"
#include "support/provider_schema_check.hpp"
#include "support/rsa_key.hpp"
#include "support/run_task.hpp"
#include "support/tools.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
namespace aws = qorv_zavodizod::provider_clients::aws;
namespace google = qorv_zavodizod::provider_clients::google;
using qorv_test::FakeServer;
using qorv_test::ProviderSchema;
using qorv_test::RecordedRequest;
using qorv_test::Reply;

// ---------------------------------------------------------------- the features

// A 1x1 PNG.
constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

schema::AttachmentPtr attachment(std::string bytes, std::string filename, std::string mime_type, std::string extension) {
  return schema::Attachment::create(
      {.data = std::move(bytes), .filename = std::move(filename), .mime_type = std::move(mime_type), .extension = std::move(extension)});
}

schema::AttachmentPtr png() {
  auto image = schema::Attachment::from_base64(kPngBase64, "dot.png");
  image->mime_type = "image/png";
  image->extension = "png";
  return image;
}
schema::AttachmentPtr pdf() {
  return attachment("%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n", "report.pdf", "application/pdf", "pdf");
}
schema::AttachmentPtr csv() { return attachment("city,sky\nParis,sunny\n", "weather.csv", "text/csv", "csv"); }

schema::AttachmentPtr image_url() {
  return std::make_shared<schema::attachment::URLAttachment>(schema::Attachment::Fields{
      .data = "", .filename = "cat.jpg", .mime_type = "image/jpeg", .extension = "jpg", .url = "https://example.com/cat.jpg"});
}

qorv_core::Tool tool(std::optional<std::string> description) {
  qorv_core::Tool t = qorv_test::weather_tool();
  t.description = std::move(description);
  return t;
}

schema::ToolCall call(std::string id, std::string city) {
  return {.id = std::move(id), .name = "get_weather", .args = utils::AnyMap{{"city", std::move(city)}}};
}

schema::Thinking thought() {
  schema::Thinking t;
  t.thinking = "The user wants the weather.";
  t.type = "thinking";
  t.data = "c2lnbmF0dXJl";
  return t;
}

const json::object kTitledSchema = json::parse(R"({"title": "Weather Report", "type": "object",
    "properties": {"city": {"type": "string"}, "high": {"type": "number"}}, "required": ["city"]})")
                                       .as_object();

enum class Call { invoke, stream, count_tokens };

struct Feature {
  std::string name;
  std::vector<schema::Message> input;
  std::function<void(lm::LMInvokerOptions&)> configure = [](lm::LMInvokerOptions&) {};
  Call call = Call::invoke;
  // The model answers the first call with a preamble and two calls of get_weather, so the
  // invoker's own tool loop sends a second request with both results.
  bool tool_loop = false;
};

std::vector<Feature> features() {
  using schema::Message;
  using schema::MessageContent;
  auto with_tools = [](std::vector<schema::LMTool> tools) {
    return [tools](lm::LMInvokerOptions& o) { o.tools = tools; };
  };
  auto with_schema = [](json::object s) { return [s](lm::LMInvokerOptions& o) { o.response_schema = s; }; };
  const std::vector<schema::LMTool> weather{tool("Weather of a city")};
  auto thinking = [](lm::LMInvokerOptions& o) { o.thinking = schema::ThinkingConfig(true, "low"); };
  auto none = [](lm::LMInvokerOptions&) {};
  return {
      {"text", {Message::user("Hello")}},
      {"system", {Message::system("Be brief."), Message::user("Hello")}},
      {"history", {Message::user("Hi"), Message::assistant("Hello! How can I help?"), Message::user("Tell a joke")}},
      {"image from bytes", {Message::user({"What is this?", png()})}},
      {"image from URL", {Message::user({"What is this?", image_url()})}},
      {"PDF document", {Message::user({"Summarise this.", pdf()})}},
      {"text document", {Message::user({"Summarise this.", csv()})}},
      {"tool with description", {Message::user("Weather in Paris?")}, with_tools(weather)},
      {"tool without description", {Message::user("Weather in Paris?")}, with_tools({tool(std::nullopt)})},
      {"tool round trip, one result",
       {Message::user("Weather in Paris?"), Message::assistant(MessageContent(call("call_1", "Paris"))),
        Message::user(MessageContent(schema::ToolResult{"call_1", "Sunny"}))},
       with_tools(weather)},
      {"tool round trip, two results in one message",
       {Message::user("Weather in Paris and Rome?"), Message::assistant({call("call_1", "Paris"), call("call_2", "Rome")}),
        Message::user({schema::ToolResult{"call_1", "Sunny"}, schema::ToolResult{"call_2", "Rain"}})},
       with_tools(weather)},
      {"tool round trip, one message per result",
       {Message::user("Weather in Paris and Rome?"),
        Message::assistant({"Let me check both.", call("call_1", "Paris"), call("call_2", "Rome")}),
        Message::user(MessageContent(schema::ToolResult{"call_1", "Sunny"})),
        Message::user(MessageContent(schema::ToolResult{"call_2", "Rain"}))},
       with_tools(weather)},
      {"tool loop with parallel calls", {Message::user("Weather in Paris and Rome?")}, with_tools(weather), Call::invoke, true},
      {"response schema with a title", {Message::user("Report")}, with_schema(kTitledSchema)},
      {"response schema without a title",
       {Message::user("Report")},
       with_schema(json::parse(R"({"type": "object", "properties": {"answer": {"type": "string"}}})").as_object())},
      {"thinking", {Message::user("Hard question")}, thinking},
      {"thinking in history",
       {Message::user("Weather in Paris?"), Message::assistant({thought(), call("call_1", "Paris")}),
        Message::user(MessageContent(schema::ToolResult{"call_1", "Sunny"}))},
       [weather, thinking](lm::LMInvokerOptions& o) {
         thinking(o);
         o.tools = weather;
       }},
      {"streaming", {Message::user("Hello")}, none, Call::stream},
      {"streaming with tools", {Message::user("Weather in Paris?")}, with_tools(weather), Call::stream},
      {"token counting", {Message::system("Be brief."), Message::user({"What is this?", png()})}, none, Call::count_tokens},
      {"token counting with tools", {Message::user("Weather in Paris?")}, with_tools(weather), Call::count_tokens},
  };
}

// ---------------------------------------------------------------- the invokers

// One operation of a provider: where its requests go and the schema entry point of their bodies.
struct Operation {
  std::string path;
  std::string definition;
};

struct Api {
  std::string name;
  ProviderSchema schema;
  Operation generate;
  Operation stream;
  std::optional<Operation> count;  // none: the provider counts no tokens
  // Features the invoker refuses before sending anything, by design.
  std::set<std::string> refused;
  void (*serve)(FakeServer&, const Api&, bool tool_loop);
  std::shared_ptr<lm::BaseLMInvoker> (*make)(const FakeServer&, const Feature&);
};

// A JSON text, so that it also serves as structured output.
constexpr const char* kAnswer = R"({"city": "Paris"})";

// The first call answered by `first`, every later one by `then`.
qorv_test::Handler first_then(Reply first, Reply then) {
  auto calls = std::make_shared<int>(0);
  return [first, then, calls](const RecordedRequest&) { return (*calls)++ == 0 ? first : then; };
}

// ---- Anthropic

json::value anthropic_message(json::array content, const char* stop) {
  return {{"id", "msg_1"},   {"type", "message"},      {"role", "assistant"},
          {"model", "claude-test"}, {"content", std::move(content)}, {"stop_reason", stop},
          {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
}

std::vector<std::string> anthropic_frames(const std::vector<json::value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(qorv_test::sse_frame(json::serialize(e), e.at("type").as_string()));
  return out;
}

void serve_anthropic(FakeServer& server, const Api& api, bool tool_loop) {
  const Reply text = Reply::json(anthropic_message(json::array{{{"type", "text"}, {"text", kAnswer}}}, "end_turn"));
  const auto tool_use = [](const char* id, const char* city) {
    return json::value{{"type", "tool_use"}, {"id", id}, {"name", "get_weather"}, {"input", {{"city", city}}}};
  };
  const Reply calls = Reply::json(anthropic_message(
      json::array{{{"type", "text"}, {"text", "Let me check both."}}, tool_use("toolu_1", "Paris"), tool_use("toolu_2", "Rome")},
      "tool_use"));
  json::value start = {{"type", "message_start"}, {"message", anthropic_message({}, "end_turn")}};
  start.at("message").as_object()["stop_reason"] = nullptr;
  const Reply streamed = Reply::sse(anthropic_frames(
      {start,
       {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}},
       {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", kAnswer}}}},
       {{"type", "content_block_stop"}, {"index", 0}},
       {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
        {"usage", {{"output_tokens", 5}}}},
       {{"type", "message_stop"}}}));
  auto chosen = std::make_shared<qorv_test::Handler>(first_then(tool_loop ? calls : text, text));
  server.route("POST", api.generate.path, [chosen, streamed](const RecordedRequest& r) {
    return r.json().as_object().contains("stream") ? streamed : (*chosen)(r);
  });
  server.route("POST", api.count->path, Reply::json({{"input_tokens", 12}}));
  // The adaptive-thinking question.
  server.route("GET", "/v1/models/claude-test",
               Reply::json({{"type", "model"}, {"id", "claude-test"}, {"max_input_tokens", 200000}, {"max_tokens", 64000},
                            {"capabilities", {{"thinking", {{"types", {{"adaptive", {{"supported", true}}}}}}}}}}));
}

std::shared_ptr<lm::BaseLMInvoker> make_anthropic(const FakeServer& server, const Feature& feature) {
  lm::AnthropicLMInvoker::Options options;
  options.model_name = "claude-test";
  options.api_key = "sk-ant-test";
  options.model_kwargs = utils::AnyMap{{"base_url", server.url()}};
  feature.configure(options.base);
  return lm::AnthropicLMInvoker::create(std::move(options));
}

// ---- Bedrock

constexpr const char* kBedrockModel = "us.amazon.nova-lite-v1:0";
constexpr const char* kBedrockPath = "/model/us.amazon.nova-lite-v1%3A0";

json::value converse_reply(json::array content, const char* stop) {
  return {{"output", {{"message", {{"role", "assistant"}, {"content", std::move(content)}}}}},
          {"stopReason", stop},
          {"usage", {{"inputTokens", 12}, {"outputTokens", 5}, {"totalTokens", 17}}},
          {"metrics", {{"latencyMs", 100}}}};
}

void serve_bedrock(FakeServer& server, const Api& api, bool tool_loop) {
  const Reply text = Reply::json(converse_reply(json::array{{{"text", kAnswer}}}, "end_turn"));
  const auto tool_use = [](const char* id, const char* city) {
    return json::value{{"toolUse", {{"toolUseId", id}, {"name", "get_weather"}, {"input", {{"city", city}}}}}};
  };
  const Reply calls = Reply::json(converse_reply(
      json::array{{{"text", "Let me check both."}}, tool_use("tooluse_1", "Paris"), tool_use("tooluse_2", "Rome")}, "tool_use"));
  server.route("POST", api.generate.path, first_then(tool_loop ? calls : text, text));
  auto frame = [](std::string_view type, const json::value& body) {
    return aws::encode_json_message("event", type, json::serialize(body));
  };
  std::string body;
  for (const auto& f : {frame("messageStart", {{"role", "assistant"}}),
                        frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", kAnswer}}}}),
                        frame("contentBlockStop", {{"contentBlockIndex", 0}}),
                        frame("messageStop", {{"stopReason", "end_turn"}}),
                        frame("metadata", {{"usage", {{"inputTokens", 9}, {"outputTokens", 4}}}, {"metrics", {{"latencyMs", 1}}}})})
    body += f;
  Reply streamed;
  streamed.headers.add("Content-Type", "application/vnd.amazon.eventstream");
  streamed.chunks.push_back({body, {}});
  server.route("POST", api.stream.path, streamed);
}

std::shared_ptr<lm::BaseLMInvoker> make_bedrock(const FakeServer& server, const Feature& feature) {
  lm::BedrockLMInvoker::Options options;
  options.model_name = kBedrockModel;
  options.access_key_id = "AKIDTEST";
  options.secret_access_key = "secret";
  options.model_kwargs = utils::AnyMap{{"endpoint_url", server.url()}};
  feature.configure(options.base);
  return lm::BedrockLMInvoker::create(std::move(options));
}

// ---- Gemini

json::value gemini_response(json::array parts) {
  return {{"candidates", json::array{{{"content", {{"role", "model"}, {"parts", std::move(parts)}}}, {"finishReason", "STOP"},
                                      {"index", 0}}}},
          {"usageMetadata", {{"promptTokenCount", 7}, {"candidatesTokenCount", 3}, {"totalTokenCount", 10}}}};
}

void serve_gemini(FakeServer& server, const Api& api, bool tool_loop) {
  const Reply text = Reply::json(gemini_response(json::array{{{"text", kAnswer}}}));
  const auto function_call = [](const char* city) {
    return json::value{{"functionCall", {{"name", "get_weather"}, {"args", {{"city", city}}}}}};
  };
  const Reply calls = Reply::json(
      gemini_response(json::array{{{"text", "Let me check both."}}, function_call("Paris"), function_call("Rome")}));
  server.route("POST", api.generate.path, first_then(tool_loop ? calls : text, text));
  server.route("POST", api.stream.path,
               Reply::sse({qorv_test::sse_frame(json::serialize(gemini_response(json::array{{{"text", kAnswer}}})), {}, "\r\n")}));
  server.route("POST", api.count->path, Reply::json({{"totalTokens", 12}}));
  server.route("POST", "/token", Reply::json({{"access_token", "ya29.test"}, {"expires_in", 3600}}));
}

// The thinking features in the form Gemini 2.5 models take: a budget. An effort goes out as
// "thinkingLevel", a member newer than the published definition, so it is left out here.
void gemini_thinking(lm::LMInvokerOptions& options) {
  if (options.thinking && std::holds_alternative<schema::ThinkingConfig>(*options.thinking) &&
      std::get<schema::ThinkingConfig>(*options.thinking).effort)
    options.thinking = schema::ThinkingConfig(true, std::nullopt, utils::AnyMap{{"thinking_budget", 1024}});
}

std::shared_ptr<lm::BaseLMInvoker> make_gemini(const FakeServer& server, const Feature& feature) {
  lm::GoogleLMInvokerOptions options{.model_name = "gemini-2.5-flash"};
  options.api_key = "AIza-test";
  options.model_kwargs = utils::AnyMap{{"base_url", server.url()}};
  feature.configure(options.base);
  gemini_thinking(options.base);
  return lm::GoogleLMInvoker::create(std::move(options));
}

std::shared_ptr<lm::BaseLMInvoker> make_vertex(const FakeServer& server, const Feature& feature) {
  google::ServiceAccountTokenSource::clear_cache();
  lm::GoogleLMInvokerOptions options{.model_name = "gemini-2.5-flash"};
  options.credentials_info = utils::AnyMap{{"type", "service_account"},
                                           {"client_email", "bot@proj.iam.gserviceaccount.com"},
                                           {"private_key", qorv_test::test_rsa_key().pem()},
                                           {"project_id", "proj"},
                                           {"token_uri", server.url("/token")}};
  options.location = "us-central1";
  options.model_kwargs = utils::AnyMap{{"base_url", server.url()}};
  feature.configure(options.base);
  gemini_thinking(options.base);
  return lm::GoogleLMInvoker::create(std::move(options));
}

const std::vector<Api>& apis() {
  const std::string gemini = "/v1beta/models/gemini-2.5-flash";
  const std::string vertex = "/v1beta1/projects/proj/locations/us-central1/publishers/google/models/gemini-2.5-flash";
  static const std::vector<Api> list{
      {"Anthropic",
       ProviderSchema::anthropic,
       // The two branches of MessageCreateParams, so that a fault is reported where it lies.
       {"/v1/messages", "MessageCreateParamsNonStreaming"},
       {"/v1/messages", "MessageCreateParamsStreaming"},
       Operation{"/v1/messages/count_tokens", "MessageCountTokensParams"},
       // The tool of a response schema is named after its title; none is made up.
       {"response schema without a title"},
       serve_anthropic,
       make_anthropic},
      {"Bedrock",
       ProviderSchema::bedrock,
       {std::string(kBedrockPath) + "/converse", "ConverseRequest"},
       {std::string(kBedrockPath) + "/converse-stream", "ConverseStreamRequest"},
       std::nullopt,
       // The invoker takes no URL attachments and no thinking in history, counts no tokens, and names the
       // schema tool after the title.
       {"image from URL", "response schema without a title", "thinking in history", "token counting",
        "token counting with tools"},
       serve_bedrock,
       make_bedrock},
      {"Gemini API",
       ProviderSchema::gemini,
       {gemini + ":generateContent", "GenerateContentRequest"},
       {gemini + ":streamGenerateContent", "GenerateContentRequest"},
       Operation{gemini + ":countTokens", "CountTokensRequest"},
       {},
       serve_gemini,
       make_gemini},
      {"Vertex AI",
       ProviderSchema::vertex,
       {vertex + ":generateContent", "GenerateContentRequest"},
       {vertex + ":streamGenerateContent", "GenerateContentRequest"},
       Operation{vertex + ":countTokens", "CountTokensRequest"},
       {},
       serve_gemini,
       make_vertex},
  };
  return list;
}

struct Sent {
  std::string path;
  json::value body;
};

// Every body one call of `feature` sends to the provider's operations.
std::vector<Sent> capture(const Api& api, const Feature& feature) {
  FakeServer server;
  api.serve(server, api, feature.tool_loop);
  auto invoker = api.make(server, feature);
  std::vector<schema::Message> input = feature.input;
  if (feature.call == Call::count_tokens) {
    qorv_test::run_task([&] { return invoker->count_input_tokens(std::move(input)); });
  } else {
    lm::InvokeArgs args;
    if (feature.call == Call::stream) args.event_emitter = std::make_shared<qorv_core::EventEmitter>();
    if (feature.tool_loop) args.max_calls = 2;
    qorv_test::run_task([&]() { return invoker->invoke(std::move(input), std::move(args)); });
  }
  std::vector<Sent> sent;
  for (const auto& request : server.requests())
    if (request.method == "POST" && request.path != "/token") sent.push_back({request.path, request.json()});
  return sent;
}

const Operation& operation_of(const Api& api, const Sent& sent) {
  if (api.count && sent.path == api.count->path) return *api.count;
  if (api.stream.path == api.generate.path) {
    const json::value* stream = sent.body.as_object().if_contains("stream");
    return stream != nullptr && stream->is_bool() && stream->get_bool() ? api.stream : api.generate;
  }
  if (sent.path == api.stream.path) return api.stream;
  return api.generate;
}

Feature feature_named(std::string_view name) {
  for (auto& f : features())
    if (f.name == name) return f;
  throw std::invalid_argument(std::string(name));
}

const Api& api_named(std::string_view name) {
  for (const auto& a : apis())
    if (a.name == name) return a;
  throw std::invalid_argument(std::string(name));
}

// ---------------------------------------------------------------- the checks

TEST(ProviderRequestBodies, EveryFeatureOfEveryInvokerMatchesThePublishedDefinition) {
  for (const Api& api : apis()) {
    for (const Feature& feature : features()) {
      SCOPED_TRACE(api.name + ": " + feature.name);
      if (api.refused.contains(feature.name)) {
        FakeServer server;
        api.serve(server, api, false);
        EXPECT_ANY_THROW({
          auto invoker = api.make(server, feature);
          std::vector<schema::Message> input = feature.input;
          if (feature.call == Call::count_tokens)
            qorv_test::run_task([&] { return invoker->count_input_tokens(std::move(input)); });
          else
            qorv_test::run_task([&]() { return invoker->invoke(std::move(input)); });
        });
        for (const auto& r : server.requests()) EXPECT_NE(r.method, "POST") << r.path;
        continue;
      }
      std::vector<Sent> sent;
      ASSERT_NO_THROW(sent = capture(api, feature));
      ASSERT_EQ(sent.size(), feature.tool_loop ? 2u : 1u);
      for (const auto& s : sent) {
        const Operation& operation = operation_of(api, s);
        EXPECT_TRUE(qorv_test::matches_provider_schema(api.schema, operation.definition, s.body)) << s.path;
      }
    }
  }
}

TEST(ProviderRequestBodies, ResponseSchemaToolsHaveNamesTheServicesTake) {
  for (const char* name : {"Anthropic", "Bedrock"}) {
    SCOPED_TRACE(name);
    const json::value body = capture(api_named(name), feature_named("response schema with a title")).at(0).body;
    if (std::string_view(name) == "Anthropic") {
      EXPECT_EQ(body.at("tools").at(0).at("name"), "Weather_Report");
      EXPECT_EQ(body.at("tools").at(0).at("description"), "Weather Report");
      EXPECT_EQ(body.at("tool_choice"), json::parse(R"({"type": "tool", "name": "Weather_Report"})"));
    } else {
      EXPECT_EQ(body.at("toolConfig").at("tools").at(0).at("toolSpec").at("name"), "Weather_Report");
      EXPECT_EQ(body.at("toolConfig").at("toolChoice"), json::parse(R"({"tool": {"name": "Weather_Report"}})"));
    }
  }
  // A title the rule already allows is kept as it is.
  qorv_core::Tool kept = lm::_create_response_schema_tool(json::object{{"title", "weather_report-2"}, {"type", "object"}});
  EXPECT_EQ(kept.name, "weather_report-2");
  EXPECT_EQ(kept.description, "weather_report-2");
}

TEST(ProviderRequestBodies, ToolsWithoutDescriptionLeaveTheFieldOut) {
  const json::value anthropic = capture(api_named("Anthropic"), feature_named("tool without description")).at(0).body;
  EXPECT_EQ(anthropic.at("tools").at(0),
            json::parse(R"({"name": "get_weather", "input_schema": {"type": "object", "properties": {
                "city": {"type": "string"}, "days": {"type": "integer"}, "unit": {"type": "string", "default": "C"}},
                "required": ["city"]}})"));
  const json::value bedrock = capture(api_named("Bedrock"), feature_named("tool without description")).at(0).body;
  EXPECT_FALSE(bedrock.at("toolConfig").at("tools").at(0).at("toolSpec").as_object().contains("description"));
  // The Gemini API's definition requires the member: an empty text stands for none, as the service
  // takes it (recorded: gemini.jsonl, test_google/test_google_instructions_only_with_tool_calls.yaml#0).
  const json::value gemini = capture(api_named("Gemini API"), feature_named("tool without description")).at(0).body;
  EXPECT_EQ(gemini.at("tools").at(0).at("functionDeclarations").at(0).at("description"), "");
}

TEST(ProviderRequestBodies, AnthropicSendsTextDocumentsAsTextAndRefusesWhatItCannotTake) {
  const json::value body = capture(api_named("Anthropic"), feature_named("text document")).at(0).body;
  EXPECT_EQ(body.at("messages").at(0).at("content").at(1),
            json::parse(R"({"type": "document", "source": {"type": "text", "media_type": "text/plain",
                            "data": "city,sky\nParis,sunny\n"}})"));
  const json::value pdf_body = capture(api_named("Anthropic"), feature_named("PDF document")).at(0).body;
  EXPECT_EQ(pdf_body.at("messages").at(0).at("content").at(1).at("source").at("media_type"), "application/pdf");

  struct Case {
    const char* name;
    schema::AttachmentPtr file;
  };
  const std::vector<Case> refused{
      {"bitmap image", attachment("BM....", "a.bmp", "image/bmp", "bmp")},
      {"archive", attachment("PK\x03\x04", "a.zip", "application/zip", "zip")},
      {"word document", attachment("PK\x03\x04", "a.docx",
                                   "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx")},
      {"text that is not UTF-8", attachment("caf\xe9\n", "latin1.txt", "text/plain", "txt")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    const Api& api = api_named("Anthropic");
    api.serve(server, api, false);
    auto invoker = make_anthropic(server, feature_named("text"));
    try {
      qorv_test::run_task([&] { return invoker->invoke(std::vector{schema::Message::user({"Read this.", c.file})}); });
      ADD_FAILURE() << "no error";
    } catch (const qorv_zavodizod::exceptions::ZavodizodValueError& e) {
      EXPECT_NE(std::string(e.what()).find("Unsupported attachment type for the Anthropic API"), std::string::npos)
          << e.what();
    } catch (const std::exception& e) {
      // The invoker may wrap the refusal; its text still names it.
      EXPECT_NE(std::string(e.what()).find("Unsupported attachment type"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(server.requests().empty());
  }
}

std::vector<std::string> roles(const json::value& body) {
  std::vector<std::string> out;
  for (const auto& m : body.at("messages").as_array()) out.emplace_back(m.at("role").as_string());
  return out;
}

TEST(ProviderRequestBodies, AnthropicAnswersEveryParallelCallInOneUserTurn) {
  const Api& anthropic = api_named("Anthropic");
  const auto loop = capture(anthropic, feature_named("tool loop with parallel calls"));
  const json::value& second = loop.at(1).body;
  EXPECT_EQ(roles(second), (std::vector<std::string>{"user", "assistant", "user"}));
  EXPECT_EQ(second.at("messages").at(2).at("content"),
            json::parse(R"([{"type": "tool_result", "tool_use_id": "toolu_1", "content": "Sunny in Paris"},
                            {"type": "tool_result", "tool_use_id": "toolu_2", "content": "Sunny in Rome"}])"));
  const auto history = capture(anthropic, feature_named("tool round trip, one message per result"));
  EXPECT_EQ(roles(history.at(0).body), (std::vector<std::string>{"user", "assistant", "user"}));
  EXPECT_EQ(history.at(0).body.at("messages").at(2).at("content").as_array().size(), 2u);
}

TEST(ProviderRequestBodies, GeminiNamesEachFunctionResponseAfterItsCall) {
  for (const char* name : {"Gemini API", "Vertex AI"}) {
    SCOPED_TRACE(name);
    // A history with a provider's call ids: each response names the function its call named.
    const auto history = capture(api_named(name), feature_named("tool round trip, two results in one message"));
    const json::value& contents = history.at(0).body.at("contents");
    EXPECT_EQ(contents.at(1).at("parts").at(0).at("functionCall").at("name"), "get_weather");
    for (std::size_t i : {0u, 1u})
      EXPECT_EQ(contents.at(2).at("parts").at(i).at("functionResponse").at("name"), "get_weather");
    // The library's own loop names calls by their function: nothing changes for it.
    const auto loop = capture(api_named(name), feature_named("tool loop with parallel calls"));
    const json::value& parts = loop.at(1).body.at("contents").at(2).at("parts");
    ASSERT_EQ(parts.as_array().size(), 2u);
    EXPECT_EQ(parts.at(0),
              json::parse(R"({"functionResponse": {"name": "get_weather", "response": {"content": "Sunny in Paris"}}})"));
  }
  // A result whose id names no call of the history keeps its id.
  FakeServer server;
  const Api& api = api_named("Gemini API");
  api.serve(server, api, false);
  auto invoker = make_gemini(server, feature_named("tool with description"));
  qorv_test::run_task([&] {
    return invoker->invoke(std::vector{schema::Message::user("Q"),
                                       schema::Message::user(schema::MessageContent(schema::ToolResult{"lookup", "42"}))});
  });
  EXPECT_EQ(server.requests().at(0).json().at("contents").at(1).at("parts").at(0).at("functionResponse").at("name"),
            "lookup");
}

TEST(ProviderRequestBodies, BedrockTakesEveryBodyMemberOfTheDefinition) {
  FakeServer server;
  const Api& api = api_named("Bedrock");
  api.serve(server, api, false);
  auto invoker = make_bedrock(server, feature_named("text"));
  lm::InvokeArgs args;
  args.hyperparameters = json::parse(R"({"serviceTier": {"type": "priority"},
      "outputConfig": {"textFormat": {"type": "json_schema", "structure": {"jsonSchema": {"schema": "{}", "name": "r"}}}}})")
                             .as_object();
  qorv_test::run_task([&] { return invoker->invoke(std::string("Hi"), std::move(args)); });
  const json::value body = server.requests().at(0).json();
  EXPECT_EQ(body.at("serviceTier"), json::parse(R"({"type": "priority"})"));
  EXPECT_TRUE(qorv_test::matches_provider_schema(ProviderSchema::bedrock, "ConverseRequest", body));
}

TEST(ProviderRequestBodies, TheCheckFindsTheFaultsItIsFor) {
  struct Case {
    const char* name;
    ProviderSchema schema;
    const char* definition;
    const char* body;
    const char* fault;
  };
  const std::vector<Case> cases{
      {"null tool description", ProviderSchema::anthropic, "MessageCreateParamsNonStreaming",
       R"({"model": "m", "max_tokens": 5, "messages": [{"role": "user", "content": "x"}],
           "tools": [{"name": "f", "description": null, "input_schema": {"type": "object"}}]})",
       "/tools/0"},
      {"tool name with a blank", ProviderSchema::anthropic, "MessageCreateParamsNonStreaming",
       R"({"model": "m", "max_tokens": 5, "messages": [{"role": "user", "content": "x"}],
           "tools": [{"name": "Weather Report", "input_schema": {"type": "object"}}]})",
       "/tools/0"},
      {"base64 text document", ProviderSchema::anthropic, "MessageCreateParamsNonStreaming",
       R"({"model": "m", "max_tokens": 5, "messages": [{"role": "user", "content": [{"type": "document",
           "source": {"type": "base64", "media_type": "text/csv", "data": "YQ=="}}]}]})",
       "/messages/0"},
      {"empty Bedrock description", ProviderSchema::bedrock, "ConverseRequest",
       R"({"messages": [{"role": "user", "content": [{"text": "x"}]}],
           "toolConfig": {"tools": [{"toolSpec": {"name": "f", "description": "", "inputSchema": {"json": {}}}}]}})",
       "/toolConfig"},
      {"unknown Bedrock member", ProviderSchema::bedrock, "ConverseRequest",
       R"({"messages": [{"role": "user", "content": [{"text": "x"}]}], "temperature": 1})", ""},
      {"Gemini declaration without description", ProviderSchema::gemini, "GenerateContentRequest",
       R"({"contents": [{"role": "user", "parts": [{"text": "x"}]}],
           "tools": [{"functionDeclarations": [{"name": "f", "parametersJsonSchema": {}}]}]})",
       "/tools/0"},
      {"Live parameters with a JSON-Schema keyword", ProviderSchema::live, "BidiGenerateContentClientMessage",
       R"({"setup": {"model": "models/m", "tools": [{"functionDeclarations": [{"name": "f", "description": "d",
           "parameters": {"type": "OBJECT", "additionalProperties": false}}]}]}})",
       "/setup"},
      {"Live explicit VAD signal", ProviderSchema::live, "BidiGenerateContentClientMessage",
       R"({"setup": {"model": "models/m", "explicitVadSignal": true}})", "/setup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto faults = qorv_test::provider_schema_faults(c.schema, c.definition, json::parse(c.body));
    ASSERT_FALSE(faults.empty());
    bool named = false;
    for (const auto& f : faults) named = named || f.starts_with(c.fault);
    EXPECT_TRUE(named) << ::testing::PrintToString(faults);
  }
  EXPECT_THROW(qorv_test::provider_schema_faults(ProviderSchema::anthropic, "NoSuchDefinition", json::object{}),
               std::invalid_argument);
}

// ---------------------------------------------------------------- Gemini Live

TEST(ProviderRequestBodies, GeminiLiveClientMessagesMatchThePublishedDefinition) {
  FakeServer server;
  server.websocket(std::string(google::GENAI_LIVE_PATH), [](const qorv_test::WebSocketMessage& m) {
    qorv_test::WsReply reply;
    if (json::parse(m.data).as_object().contains("setup"))
      reply.send.push_back({false, R"({"setupComplete": {}})"});
    return reply;
  });
  qorv_core::Tool strict = qorv_test::weather_tool();
  strict.input_schema["additionalProperties"] = false;
  strict.input_schema["properties"].as_object()["unit"] = json::object{{"enum", json::array{"C", "F"}}, {"const", "C"}};
  const json::object config = qorv_zavodizod::realtime_session::GoogleRealtimeSession::_build_config(
      std::vector<qorv_core::Tool>{strict, tool(std::nullopt)}, std::nullopt);

  auto client = google::LiveClient::from_kwargs(
      utils::AnyMap{{"api_key", "AIza-test"}, {"base_url", server.url()},
                    {"http_client", utils::Value::object(std::make_shared<qorv_core::net::HttpClient>(server.client_options()))}});
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    auto session = co_await client->connect("gemini-live-test", config);
    co_await session->send_text("Weather in Paris?");
    co_await session->send_audio(std::string("\x01\x02\x03\x04", 4), "audio/pcm;rate=16000");
    co_await session->send_video(std::string("\xff\xd8\xff", 3), "image/jpeg");
    co_await session->send_tool_response(json::array{
        {{"id", "fc_1"}, {"name", "get_weather"}, {"response", {{"output", "Sunny in Paris"}}}}});
  });
  // The session is gone: its connection ends once the server has read everything sent.
  server.wait_ended(1, std::chrono::seconds(5));
  const auto received = server.ws_received();
  ASSERT_EQ(received.size(), 5u);
  for (const auto& m : received) {
    const json::value message = json::parse(m.data);
    EXPECT_TRUE(qorv_test::matches_provider_schema(ProviderSchema::live, "BidiGenerateContentClientMessage", message));
  }
  const json::value setup = json::parse(received[0].data);
  const json::value& declaration = setup.at("setup").at("tools").at(0).at("functionDeclarations").at(0);
  EXPECT_EQ(declaration.at("parametersJsonSchema"), json::value(strict.input_schema));
}

}  // namespace

}  // namespace QORV_UNITY_ID
