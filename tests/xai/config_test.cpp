// Construction, builtin configuration and message formatting of the xAI invoker (no provider calls).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "support/tools.hpp"
#include "test_peer.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
namespace li = qorv_zavodizod::lm_invoker;
namespace s = qorv_zavodizod::schema;
namespace u = qorv_zavodizod::utils;
namespace ex = qorv_zavodizod::exceptions;
using li::XAILMInvoker;

constexpr std::string_view kImageWarning = "Starting from v0.7, `NativeTool.image_generation()` must be passed";

std::shared_ptr<XAILMInvoker> make_offline(std::string model, li::LMInvokerOptions base = {}) {
  return XAILMInvoker::create({.model_name = std::move(model), .base = std::move(base)});
}

qorv_core::Tool named_tool(std::string name) {
  qorv_core::Tool tool = qorv_test::weather_tool();
  tool.name = std::move(name);
  return tool;
}

std::size_t count_warnings(const qorv_core::testing::LogCapture& logs) {
  std::size_t n = 0;
  for (const auto& m : logs.messages()) n += m.find(kImageWarning) != std::string::npos;
  return n;
}

TEST(XAIConstruction, ClientParamsCarryTimeoutNoTransportRetriesAndAGivenKeyOnly) {
  auto plain = make_offline("grok-4");
  EXPECT_EQ(plain->client_params().to_json(),
            json::parse(R"({"timeout": 30.0, "channel_options": [["grpc.enable_retries", 0]]})"));

  li::XAILMInvokerOptions o{.model_name = "grok-4", .api_key = ""};
  o.model_kwargs = u::AnyMap{{"api_key", u::Value("from-kwargs")},
                             {"timeout", u::Value(5)},
                             {"channel_options", u::Value(u::ValueList{})},
                             {"api_host", u::Value("h:1")}};
  auto kept = XAILMInvoker::create(o);
  EXPECT_EQ(kept->client_params().to_json(),
            json::parse(R"({"api_key": "from-kwargs", "timeout": 30.0,
                            "channel_options": [["grpc.enable_retries", 0]], "api_host": "h:1"})"));
  o.api_key = "given";
  EXPECT_EQ(XAILMInvoker::create(o)->client_params().at("api_key"), u::Value("given"));
  // The caller's map is not written into.
  EXPECT_EQ(o.model_kwargs->at("timeout"), u::Value(5));
}

TEST(XAIConstruction, TheBuilderMakesTheInvokerWithTheGivenKey) {
  auto invoker = li::build_lm_invoker("xai/grok-4", u::Value("k"));
  auto* xai = dynamic_cast<XAILMInvoker*>(invoker.get());
  ASSERT_NE(xai, nullptr);
  EXPECT_EQ(xai->client_params().at("api_key"), u::Value("k"));
}

TEST(XAIBuiltinConfig, ToolsSchemaThinkingAndIncludeTable) {
  struct Case {
    const char* name;
    li::LMInvokerOptions base;
    const char* expected;
  };
  auto thinking = [](bool enabled, std::optional<std::string> effort, u::AnyMap kwargs = {}) {
    return li::ThinkingArg(s::ThinkingConfig(enabled, std::move(effort), std::move(kwargs)));
  };
  const json::object weather_schema = qorv_test::weather_tool().input_schema;
  const std::string params = json::serialize(weather_schema);
  std::vector<Case> cases;
  cases.push_back({"nothing configured", {}, "{}"});
  cases.push_back({"thinking without effort adds nothing", {.thinking = true}, "{}"});
  cases.push_back({"effort", {.thinking = thinking(true, "high")}, R"({"reasoning_effort": "high"})"});
  cases.push_back({"effort wins over the same option",
                   {.thinking = thinking(true, "low", u::AnyMap{{"reasoning_effort", u::Value("high")}})},
                   R"({"reasoning_effort": "low"})"});
  cases.push_back({"option without effort stays",
                   {.thinking = thinking(true, std::nullopt, u::AnyMap{{"reasoning_effort", u::Value("high")}})},
                   R"({"reasoning_effort": "high"})"});
  cases.push_back({"disabled thinking sends nothing",
                   {.thinking = thinking(false, "high", u::AnyMap{{"reasoning_effort", u::Value("high")}})},
                   "{}"});
  cases.push_back({"code interpreter asks for its outputs",
                   {.tools = std::vector<s::LMTool>{s::NativeTool::code_interpreter()}},
                   R"({"tools": [{"code_execution": {}}], "include": ["code_execution_call_output"]})"});
  cases.push_back({"function tools first, then native tools",
                   {.tools = std::vector<s::LMTool>{s::NativeTool::web_search(), named_tool("a"), named_tool("b")}},
                   nullptr});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto invoker = make_offline("grok-4", c.base);
    if (c.expected != nullptr) {
      EXPECT_EQ(invoker->builtin_config(), json::parse(c.expected));
      continue;
    }
    const json::array& tools = invoker->builtin_config().at("tools").as_array();
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0].at("function").at("name"), "a");
    EXPECT_EQ(tools[0].at("function").at("parameters"), json::value(params));
    EXPECT_EQ(tools[1].at("function").at("name"), "b");
    EXPECT_EQ(tools[2], json::parse(R"({"web_search": {}})"));
    EXPECT_EQ(invoker->tool_names(), (std::set<std::string, std::less<>>{"a", "b"}));
    EXPECT_FALSE(invoker->builtin_config().contains("include"));
  }
}

TEST(XAIBuiltinConfig, ImageModelsGetTheImageToolAndRefuseWhatTheyCannotServe) {
  {
    qorv_core::testing::LogCapture logs;
    auto invoker = make_offline("grok-2-image", {.thinking = s::ThinkingConfig(true, "high")});
    EXPECT_EQ(count_warnings(logs), 1u);
    ASSERT_EQ(invoker->native_tools().size(), 1u);
    EXPECT_EQ(invoker->native_tools()[0].type, s::NativeToolType::IMAGE_GENERATION);
    EXPECT_EQ(invoker->builtin_config(), json::parse(R"({"image_format": "base64"})"));
    invoker->clear_tools();
    EXPECT_EQ(count_warnings(logs), 2u);
    EXPECT_EQ(invoker->native_tools().size(), 1u);
  }
  {
    qorv_core::testing::LogCapture logs;
    auto invoker = make_offline("grok-2-image", {.tools = std::vector<s::LMTool>{s::NativeTool::image_generation()}});
    EXPECT_EQ(count_warnings(logs), 0u);
    EXPECT_EQ(invoker->native_tools().size(), 1u);
  }
  const s::ResponseSchema schema = json::object{{"type", "object"}};
  try {
    make_offline("grok-2-image", {.response_schema = schema});
    ADD_FAILURE() << "no error";
  } catch (const ex::ZavodizodValueError& e) {
    EXPECT_NE(std::string(e.what()).find("`response_schema` parameter is not compatible with `tools`"),
              std::string::npos);
  }
  try {
    make_offline("grok-2-IMAGE", {.tools = std::vector<s::LMTool>{s::NativeTool::image_generation()}});
    ADD_FAILURE() << "no error";
  } catch (const ex::ZavodizodValueError& e) {
    EXPECT_NE(std::string(e.what()).find("The model 'grok-2-IMAGE' does not support image generation."),
              std::string::npos);
  }
}

TEST(XAITools, NativeToolsAndResponseFormat) {
  using Peer = li::XAITestPeer;
  auto web = [](u::AnyMap options) { return Peer::format_native_tool(s::NativeTool::web_search(std::move(options))); };
  EXPECT_EQ(*web({}), json::parse(R"({"web_search": {}})"));
  EXPECT_EQ(*web({{"search_type", u::Value("web_search")}, {"allowed_domains", u::Value(u::ValueList{u::Value("a.b")})}}),
            json::parse(R"({"web_search": {"allowed_domains": ["a.b"]}})"));
  EXPECT_EQ(*web({{"search_type", u::Value("x_search")}, {"allowed_x_handles", u::Value(u::ValueList{u::Value("x")})}}),
            json::parse(R"({"x_search": {"allowed_x_handles": ["x"]}})"));
  EXPECT_EQ(*web({{"search_type", u::Value("news")}, {"user_location_country", u::Value("ID")}}),
            json::parse(R"({"web_search": {"user_location": {"country": "ID"}}})"));
  EXPECT_THROW(web({{"search_type", u::Value("x_search")}, {"nonsense", u::Value(1)}}), ex::ZavodizodTypeError);
  EXPECT_FALSE(Peer::format_native_tool(s::NativeTool::image_generation()).has_value());

  const json::object schema{{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}};
  const s::RecordType record{"Rec", schema, nullptr};
  EXPECT_EQ(Peer::format_response_schema(schema), Peer::format_response_schema(record));
  EXPECT_EQ(Peer::format_response_schema(schema),
            json::parse(R"({"format_type": "FORMAT_TYPE_JSON_SCHEMA",
                            "schema": "{\"type\": \"object\", \"properties\": {\"a\": {\"type\": \"string\"}}}"})"));
}

TEST(XAIFormatting, MessagesBecomeProtocolMessages) {
  auto invoker = make_offline("grok-4");
  const auto jpeg = s::Attachment::from_bytes(std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11), "p.jpg");
  const auto pdf = s::Attachment::from_bytes("%PDF-1.4\n%%EOF\n", "report.pdf");
  const auto uploaded = std::make_shared<s::attachment::UploadedAttachment>("file-9", "xai");
  const auto image_url = s::attachment::URLAttachment::create("https://x.test/a.png", {.mime_type = "image/png"});
  const auto doc_url = s::attachment::URLAttachment::create("https://x.test/a.pdf", {.mime_type = "application/pdf"});
  std::vector<s::Message> messages{
      s::Message::system(std::string("be brief")),
      s::Message::user({std::string("look"), jpeg, pdf, uploaded, image_url, doc_url}),
      s::Message::assistant({std::string("calling"),
                             s::ToolCall{.id = "c1", .name = "get_weather", .args = u::AnyMap{{"city", u::Value("Jakarta ü")}}},
                             s::ToolCall{.id = "c2", .name = "noop", .args = u::AnyMap{}}}),
      s::Message::user({s::ToolResult{.id = "c1", .output = "Sunny"}, s::ToolResult{.id = "c2", .output = "done"}}),
  };
  const auto wire = li::XAITestPeer::format_messages(*invoker, messages);
  ASSERT_EQ(wire.size(), 5u);
  EXPECT_EQ(wire[0], json::parse(R"({"role": "ROLE_SYSTEM", "content": [{"text": "be brief"}]})"));
  const json::array& parts = wire[1].at("content").as_array();
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[0], json::parse(R"({"text": "look"})"));
  EXPECT_EQ(parts[1].at("image_url").at("image_url"), json::value(jpeg->to_data_url()));
  EXPECT_EQ(std::string_view(parts[1].at("image_url").at("image_url").as_string()).substr(0, 16), "data:image/jpeg;");
  EXPECT_EQ(parts[2], (json::value{{"file", {{"data", pdf->to_base64()}, {"filename", "report.pdf"},
                                             {"mime_type", "application/pdf"}}}}));
  EXPECT_EQ(parts[3], json::parse(R"({"file": {"file_id": "file-9"}})"));
  EXPECT_EQ(parts[4], json::parse(R"({"image_url": {"image_url": "https://x.test/a.png"}})"));
  EXPECT_EQ(parts[5], json::parse(R"({"file": {"url": "https://x.test/a.pdf", "mime_type": "application/pdf"}})"));
  EXPECT_EQ(wire[2], json::parse(R"({"role": "ROLE_ASSISTANT", "content": [{"text": "calling"}], "tool_calls": [
      {"id": "c1", "function": {"name": "get_weather", "arguments": "{\"city\": \"Jakarta \\u00fc\"}"}},
      {"id": "c2", "function": {"name": "noop", "arguments": "{}"}}]})"));
  // Tool results travel as tool messages of their own, in order.
  EXPECT_EQ(wire[3], json::parse(R"({"role": "ROLE_TOOL", "content": [{"text": "Sunny"}], "tool_call_id": "c1"})"));
  EXPECT_EQ(wire[4], json::parse(R"({"role": "ROLE_TOOL", "content": [{"text": "done"}], "tool_call_id": "c2"})"));

  const auto empty = li::XAITestPeer::format_messages(*invoker, {s::Message::user(std::vector<s::MessageContent>{})});
  EXPECT_EQ(empty, json::parse(R"([{"role": "ROLE_USER", "content": []}])"));
}

}  // namespace

}  // namespace QORV_UNITY_ID
