#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv_core/capture.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/observability.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "qorv_zavodizod/schema/code_exec_result.hpp"
#include "qorv_zavodizod/schema/mcp.hpp"
#include "qorv_zavodizod/schema/native_tool.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "support/recording_tracing.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace zs = qorv_zavodizod::schema;
namespace ltc = qorv_zavodizod::observability::lm_trace_content;
using ltc::LMSpanAttributeSetter;
using ltc::LMTraceContentConfig;
using ltc::LMTraceContext;
using qorv_core::LogLevel;
using qorv_test::text_attr;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::Value;
using qorv_zavodizod::utils::ValueList;

constexpr std::string_view kLogger = "test.invoker";

std::shared_ptr<LMTraceContentConfig> all_on(std::optional<std::int64_t> limit = std::nullopt) {
  auto c = std::make_shared<LMTraceContentConfig>();
  c->max_attribute_bytes = limit;
  for (bool* f : {&c->system_instructions, &c->tool_definitions, &c->input_text, &c->input_tool_calls,
                  &c->input_tool_results, &c->input_attachments, &c->output_text, &c->output_structured,
                  &c->output_thinking, &c->output_tool_calls, &c->output_attachments, &c->output_citations,
                  &c->output_code_exec_results, &c->output_mcp_calls})
    *f = true;
  return c;
}

LMSpanAttributeSetter make_setter() { return LMSpanAttributeSetter(qorv_core::LoggerManager().get_logger(kLogger)); }

zs::AttachmentPtr blob(std::string data, std::string mime) {
  zs::Attachment::Fields f;
  f.data = std::move(data);
  f.mime_type = std::move(mime);
  f.filename = "file.bin";
  return zs::Attachment::create(std::move(f));
}

// --- Configuration and context --------------------------------------------------------------------

TEST(LMTraceContentConfig, DefaultsAndComputedFlags) {
  const auto current = ltc::get_lm_trace_content_config();
  EXPECT_FALSE(current->has_input_capture_enabled());
  EXPECT_FALSE(current->has_output_capture_enabled());
  EXPECT_EQ(current->max_attribute_bytes, ltc::DEFAULT_MAX_ATTRIBUTE_BYTES);

  LMTraceContentConfig c;
  c.system_instructions = c.tool_definitions = true;
  EXPECT_FALSE(c.has_input_capture_enabled());
  EXPECT_FALSE(c.has_output_capture_enabled());
  c.output_mcp_calls = true;
  EXPECT_TRUE(c.has_output_capture_enabled());
  c.input_attachments = true;
  EXPECT_TRUE(c.has_input_capture_enabled());
}

TEST(LMTraceContentConfig, MapFormRefusesNonBooleanFlagsAndUnknownKeys) {
  auto c = LMTraceContentConfig::from_json({{"input_text", true}, {"max_attribute_bytes", nullptr}});
  EXPECT_TRUE(c->input_text);
  EXPECT_EQ(c->max_attribute_bytes, std::nullopt);
  EXPECT_THROW(LMTraceContentConfig::from_json({{"input_text", "maybe"}}), qorv_zavodizod::utils::ValidationError);
  EXPECT_THROW(LMTraceContentConfig::from_json({{"input_txt", true}}), qorv_zavodizod::utils::ValidationError);
}

TEST(LMTraceContentConfig, ScopesAreExplicitContextsAndDoNotLeak) {
  auto scoped = std::make_shared<LMTraceContentConfig>();
  scoped->input_text = true;
  const qorv_core::CaptureContext outer;
  const auto inner = ltc::override_lm_trace_content(outer, scoped);
  EXPECT_TRUE(ltc::get_lm_trace_content_config(inner)->input_text);
  EXPECT_FALSE(ltc::get_lm_trace_content_config(outer)->input_text);

  // The registry's multi-domain scope reaches the domain by name, with settings as a map.
  const auto via_registry =
      qorv_core::capture_content(outer, {{"lm_trace_content", boost::json::object{{"output_text", true}}}});
  EXPECT_TRUE(ltc::get_lm_trace_content_config(via_registry)->output_text);

  // A snapshot taken into a context is unaffected by later process-wide changes.
  const auto before = ltc::get_lm_trace_content_config();
  LMTraceContext ctx({}, ltc::get_lm_trace_content_config(inner));
  ltc::configure_lm_trace_content(all_on());
  EXPECT_TRUE(ltc::get_lm_trace_content_config()->output_mcp_calls);
  EXPECT_TRUE(ctx.trace_config().input_text);
  EXPECT_FALSE(ctx.trace_config().output_mcp_calls);
  EXPECT_EQ(ctx.system_instruction(), std::nullopt);
  ltc::configure_lm_trace_content(before);
}

// --- Serialiser -----------------------------------------------------------------------------------

TEST(SerializeJson, CompactInsertionOrderedRawUtf8) {
  AnyMap m{{"b", 1}, {"a", ValueList{Value(2.5), Value(1.0), Value(nullptr), Value(true)}}, {"t", "é\"\n\x01"}};
  EXPECT_EQ(LMSpanAttributeSetter::_serialize_json(m), "{\"b\":1,\"a\":[2.5,1.0,null,true],\"t\":\"é\\\"\\n\\u0001\"}");
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(LMSpanAttributeSetter::_serialize_json(ValueList{Value(std::nan("")), Value(inf), Value(-inf), Value(0.1)}),
            "[NaN,Infinity,-Infinity,0.1]");
}

TEST(SerializeJson, ByteLimitCountsUtf8Bytes) {
  const Value text("é");  // "\"é\"" is 4 bytes
  struct Case {
    std::optional<std::int64_t> limit;
    bool passes;
  };
  for (const Case c : {Case{4, true}, Case{3, false}, Case{0, false}, Case{std::nullopt, true}}) {
    if (c.passes) {
      EXPECT_EQ(LMSpanAttributeSetter::_serialize_json(text, c.limit), "\"é\"");
    } else {
      try {
        LMSpanAttributeSetter::_serialize_json(text, c.limit);
        ADD_FAILURE() << "limit " << *c.limit;
      } catch (const qorv_zavodizod::exceptions::ZavodizodValueError& e) {
        EXPECT_EQ(*e.message(),
                  "Serialized trace content exceeds the configured attribute size limit. Reduce the content size or "
                  "raise the size limit, then retry.");
      }
    }
  }
  EXPECT_THROW(LMSpanAttributeSetter::_serialize_json(ValueList{}, 0), qorv_zavodizod::exceptions::ZavodizodValueError);
  // An unrepresentable value fails with the writer's own error, not the limit message.
  AnyMap with_object{{"x", Value::object(std::make_shared<int>(1))}};
  EXPECT_THROW(LMSpanAttributeSetter::_serialize_json(with_object, 1000), qorv_core::TypeError);
}

// --- A scripted invocation ------------------------------------------------------------------------

TEST(LMSpanAttributeSetter, ScriptedInvocationWritesTheCanonicalAttributes) {
  qorv_test::RecordingTracing recording;
  auto span = recording.span();
  const auto setter = make_setter();
  LMTraceContext ctx({{"user", std::string("u1")}}, all_on(), "Be brief.");

  zs::ToolCall call{"c1", "search", AnyMap{{"q", "news"}}, std::string("opaque")};
  const std::vector<zs::Message> messages = {
      zs::Message::user(std::vector<zs::MessageContent>{std::string("Hi é"), blob("abc", "image/png")}),
      zs::Message::assistant(zs::MessageContent(call)),
      zs::Message::user(std::vector<zs::MessageContent>{zs::ToolResult{"c1", "sunny"}, std::string("thanks"),
                                                        zs::Thinking{"t", "never captured", "", ""}}),
  };
  qorv_core::Tool search{"search", "Search the web",
                         boost::json::object{{"type", "object"}, {"properties", boost::json::object{}}}, {}};
  const std::vector<zs::LMTool> tools = {search, zs::NativeTool::web_search(AnyMap{{"max_results", 3}})};

  setter.set_system_instructions(*span, ctx, messages);
  setter.set_tool_definitions(*span, ctx, tools);
  setter.set_input_content(*span, ctx, messages);

  zs::LMOutput output;
  output.add_thinking(zs::Thinking{"r1", "hmm", "thinking", "sig"});
  output.add_text(std::string("Done"));
  output.add_structured(AnyMap{{"answer", 42}});
  output.add_tool_call(call);
  output.add_mcp_call(zs::MCPCall{"m1", "srv", "lookup", AnyMap{{"k", 1}}, std::nullopt});
  output.add_citation(qorv_core::Chunk{"d1", "text", {}, 0.5});
  output.add_code_exec_result(zs::CodeExecResult{"x1", "x = 1", {std::string("1"), blob("png", "image/png")}});
  output.token_usage = zs::TokenUsage(120, 30, zs::InputTokenDetails(5, 100, 15), zs::OutputTokenDetails(10, 20));
  output.finish_details = AnyMap{{"finish_reason", ""}, {"stop_reason", "end_turn"}};
  output.metadata = AnyMap{{"provider", "upstream-ai"}, {"is_byok", false}, {"other", "not copied"}};
  setter.set_output_content(*span, ctx, output);
  setter.set_usage(*span, output);
  setter.set_response_metadata(*span, output);

  const auto data = recording.finish(span);
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.attributes) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "gen_ai.system_instructions", "gen_ai.tool.definitions", "gen_ai.input.messages",
                      "gen_ai.output.messages", "gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens",
                      "gen_ai.usage.cache_read.input_tokens", "gen_ai.usage.cache_write.input_tokens",
                      "gen_ai.usage.reasoning.output_tokens", "qorv.response.provider.name", "qorv.response.is_byok"}));
  EXPECT_EQ(text_attr(data, "gen_ai.system_instructions"), R"([{"type":"text","content":"Be brief."}])");
  EXPECT_EQ(text_attr(data, "gen_ai.tool.definitions"),
            R"([{"type":"function","name":"search","parameters":{"type":"object","properties":{}},)"
            R"("description":"Search the web"},{"type":"web_search","name":"web_search"}])");
  EXPECT_EQ(text_attr(data, "gen_ai.input.messages"),
            R"([{"role":"user","parts":[{"type":"text","content":"Hi é"},)"
            R"({"type":"blob","content":"YWJj","modality":"image","mime_type":"image/png"}]},)"
            R"({"role":"assistant","parts":[{"type":"tool_call","id":"c1","name":"search","arguments":{"q":"news"}}]},)"
            R"({"role":"tool","parts":[{"type":"tool_call_response","id":"c1","response":"sunny"}]},)"
            R"({"role":"user","parts":[{"type":"text","content":"thanks"}]}])");
  EXPECT_EQ(text_attr(data, "gen_ai.output.messages"),
            R"([{"role":"assistant","parts":[{"type":"reasoning","content":"hmm"},{"type":"text","content":"Done"},)"
            R"({"type":"structured","content":{"answer":42}},)"
            R"({"type":"tool_call","id":"c1","name":"search","arguments":{"q":"news"}},)"
            R"({"id":"m1","server_name":"srv","tool_name":"lookup","args":{"k":1},"output":null,"type":"mcp_call"},)"
            R"({"id":"d1","content":"text","metadata":{},"score":0.5,"type":"citation"},)"
            R"({"type":"code_exec_result","id":"x1","code":"x = 1","output":["1","<attachment>"]}],)"
            R"("finish_reason":"end_turn"}])");
  const auto integer = [&](std::string_view k) { return std::get<std::int64_t>(*data.attribute(k)); };
  EXPECT_EQ(integer("gen_ai.usage.input_tokens"), 120);
  EXPECT_EQ(integer("gen_ai.usage.output_tokens"), 30);
  EXPECT_EQ(integer("gen_ai.usage.cache_read.input_tokens"), 100);
  EXPECT_EQ(integer("gen_ai.usage.cache_write.input_tokens"), 5);
  EXPECT_EQ(integer("gen_ai.usage.reasoning.output_tokens"), 10);
  EXPECT_EQ(text_attr(data, "qorv.response.provider.name"), "upstream-ai");
  EXPECT_EQ(std::get<bool>(*data.attribute("qorv.response.is_byok")), false);
}

TEST(LMSpanAttributeSetter, CaptureOffWritesOnlyUsageAndMetadata) {
  qorv_test::RecordingTracing recording;
  auto span = recording.span();
  qorv_core::testing::LogCapture logs;
  const auto setter = make_setter();
  LMTraceContext ctx({}, std::make_shared<LMTraceContentConfig>(), "sys");
  const std::vector<zs::Message> messages = {zs::Message::user(zs::MessageContent(std::string("hi")))};
  setter.set_system_instructions(*span, ctx, messages);
  setter.set_tool_definitions(*span, ctx, {qorv_core::Tool{"t", {}, {}, {}}});
  setter.set_input_content(*span, ctx, messages);
  zs::LMOutput output;
  output.add_text(std::string("x"));
  output.token_usage = zs::TokenUsage(0, 0);
  output.metadata = AnyMap{{"qorv.usage.status", "valid"}, {"provider", ""}, {"is_byok", "true"}};
  setter.set_output_content(*span, ctx, output);
  setter.set_usage(*span, output);
  setter.set_response_metadata(*span, output);
  const auto data = recording.finish(span);
  ASSERT_EQ(data.attributes.size(), 2u);
  EXPECT_EQ(data.attributes[0].first, "gen_ai.usage.input_tokens");
  EXPECT_EQ(data.attributes[1].first, "gen_ai.usage.output_tokens");
  EXPECT_TRUE(logs.messages(kLogger).empty());
}

TEST(LMSpanAttributeSetter, InvalidUsageWritesOnlyTheMark) {
  qorv_test::RecordingTracing recording;
  const auto setter = make_setter();
  struct Case {
    Value reason;
    bool written;
  };
  for (const auto& c : {Case{Value("estimated"), true}, Case{Value(""), false}, Case{Value(0), false}}) {
    auto span = recording.span();
    zs::LMOutput output;
    output.token_usage = zs::TokenUsage(10, 5);
    output.metadata = AnyMap{{"qorv.usage.status", "invalid"}, {"qorv.usage.invalid_reason", c.reason}};
    setter.set_usage(*span, output);
    const auto data = recording.finish(span);
    EXPECT_EQ(text_attr(data, "qorv.usage.status"), "invalid");
    EXPECT_EQ(data.attributes.size(), c.written ? 2u : 1u);
  }
}

TEST(LMSpanAttributeSetter, SystemInstructionGates) {
  qorv_test::RecordingTracing recording;
  const auto setter = make_setter();
  struct Case {
    std::optional<std::string> instruction;
    std::vector<zs::Message> messages;
    bool written;
  };
  const auto user = zs::Message::user(zs::MessageContent(std::string("q")));
  const auto system = zs::Message::system(zs::MessageContent(std::string("sys")));
  for (const auto& c : {Case{"sys", {user}, true}, Case{"sys", {system, user}, false}, Case{"", {user}, false},
                        Case{std::nullopt, {user}, false}}) {
    auto span = recording.span();
    setter.set_system_instructions(*span, LMTraceContext({}, all_on(), c.instruction), c.messages);
    EXPECT_EQ(recording.finish(span).attribute("gen_ai.system_instructions") != nullptr, c.written);
  }
}

TEST(LMSpanAttributeSetter, InstructionMovedIntoTheOnlyUserMessageIsNotInput) {
  qorv_test::RecordingTracing recording;
  const auto setter = make_setter();
  const LMTraceContext ctx({}, all_on(), "sys");
  struct Case {
    std::vector<zs::Message> messages;
    bool written;
  };
  const auto moved = zs::Message::user(zs::MessageContent(std::string("sys")));
  const auto with_meta = zs::Message::user(zs::MessageContent(std::string("sys")), AnyMap{{"k", 1}});
  for (const auto& c : {Case{{moved}, false}, Case{{with_meta}, true}, Case{{moved, moved}, true}}) {
    auto span = recording.span();
    setter.set_input_content(*span, ctx, c.messages);
    EXPECT_EQ(recording.finish(span).attribute("gen_ai.input.messages") != nullptr, c.written);
  }
}

TEST(LMSpanAttributeSetter, UnrepresentablePartsAreSkippedWithAWarning) {
  qorv_test::RecordingTracing recording;
  qorv_core::testing::LogCapture logs;
  const auto setter = make_setter();
  const LMTraceContext ctx({}, all_on(), std::nullopt);
  auto span = recording.span();
  AnyMap bad_args{{"handle", Value::object(std::make_shared<int>(7))}};
  qorv_core::Tool good_a{"a", std::nullopt, {}, {}};
  qorv_core::Tool good_c{"c", std::string(""), {}, {}};
  setter.set_tool_definitions(*span, ctx, {good_a, std::string("not a tool"), good_c});
  setter.set_input_content(
      *span, ctx, {zs::Message::user(std::vector<zs::MessageContent>{zs::ToolCall{"1", "f", bad_args, {}}, std::string("ok")})});
  zs::LMOutput output;
  output.add_tool_call(zs::ToolCall{"2", "g", bad_args, {}});
  output.add_text(std::string("kept"));
  output.add_thinking(std::string("not a Thinking record"));
  setter.set_output_content(*span, ctx, output);
  const auto data = recording.finish(span);
  EXPECT_EQ(text_attr(data, "gen_ai.tool.definitions"),
            R"([{"type":"function","name":"a","parameters":{}},)"
            R"({"type":"function","name":"c","parameters":{},"description":""}])");
  EXPECT_EQ(text_attr(data, "gen_ai.input.messages"), R"([{"role":"user","parts":[{"type":"text","content":"ok"}]}])");
  EXPECT_EQ(text_attr(data, "gen_ai.output.messages"),
            R"([{"role":"assistant","parts":[{"type":"text","content":"kept"}],"finish_reason":"tool_call"}])");
  const auto warnings = logs.messages(kLogger, LogLevel::warning);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "Skipping tool definition 'tool': The tool has no native tool type.");
  EXPECT_EQ(warnings[1].rfind("Skipping input part 'ToolCall': Object of type ", 0), 0u) << warnings[1];
  EXPECT_EQ(warnings[2].rfind("Skipping output part 'tool_call': ", 0), 0u) << warnings[2];
}

TEST(LMSpanAttributeSetter, WholeAttributeOverTheLimitIsLeftOutWithAnErrorEntry) {
  qorv_test::RecordingTracing recording;
  qorv_core::testing::LogCapture logs;
  const auto setter = make_setter();
  qorv_core::Tool t{"t", std::nullopt, {}, {}};
  // The array of two definitions is exactly `limit` bytes long.
  const std::string one = LMSpanAttributeSetter::_serialize_json(setter._format_tool_definition(t));
  const auto limit = static_cast<std::int64_t>(2 * one.size() + 3);
  for (const std::int64_t l : {limit, limit - 1}) {
    auto span = recording.span();
    setter.set_tool_definitions(*span, LMTraceContext({}, all_on(l)), {t, t});
    EXPECT_EQ(recording.finish(span).attribute("gen_ai.tool.definitions") != nullptr, l == limit);
  }
  const auto errors = logs.records();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, LogLevel::error);
  EXPECT_EQ(errors[0].message, "Failed to serialize optional LM trace content for gen_ai.tool.definitions.");
  EXPECT_NE(errors[0].exception.find("ZavodizodValueError"), std::string::npos);
}

TEST(LMSpanAttributeSetter, FinishReasonSearch) {
  struct Case {
    AnyMap details;
    bool tool_call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {AnyMap{{"finish_reason", ""}, {"stop_reason", "max_tokens"}}, false, "max_tokens"},
      {AnyMap{{"reason", "length"}}, true, "length"},
      {AnyMap{{"finish_reason", 3}}, true, "tool_call"},
      {AnyMap{{"finish_reason", nullptr}}, false, "stop"},
  };
  for (const auto& c : cases) {
    zs::LMOutput output;
    output.finish_details = c.details;
    if (c.tool_call) output.add_tool_call(zs::ToolCall{"1", "f", {}, {}});
    EXPECT_EQ(LMSpanAttributeSetter::_resolve_finish_reason(output), c.expected);
  }
}

TEST(CanonicalFormat, AttachmentParts) {
  struct Case {
    std::string mime;
    std::string expected;
  };
  const std::vector<Case> blobs = {
      {"image/jpeg", R"({"type":"blob","content":"","modality":"image","mime_type":"image/jpeg"})"},
      {"application/json", R"({"type":"blob","content":"","modality":"document","mime_type":"application/json"})"},
      {"audio/pcm", R"({"type":"blob","content":"","modality":"audio","mime_type":"audio/pcm"})"},
      {"IMAGE/PNG", R"({"type":"blob","content":"","modality":"document","mime_type":"IMAGE/PNG"})"},
      {"video", R"({"type":"blob","content":"","modality":"video","mime_type":"video"})"},
      {"", R"({"type":"blob","content":"","modality":"document"})"},
  };
  for (const auto& c : blobs)
    EXPECT_EQ(LMSpanAttributeSetter::_serialize_json(LMSpanAttributeSetter::_format_attachment(*blob("", c.mime))),
              c.expected);

  zs::Attachment::Fields url_fields;
  url_fields.mime_type = "image/png";
  url_fields.url = "";
  zs::attachment::URLAttachment url(url_fields);
  EXPECT_EQ(LMSpanAttributeSetter::_serialize_json(LMSpanAttributeSetter::_format_attachment(url)),
            R"({"type":"uri","uri":"","modality":"image","mime_type":"image/png"})");
  url.url = "https://user:pw@files.example.com/a.png?token=abc";
  const std::string uri = LMSpanAttributeSetter::_serialize_json(LMSpanAttributeSetter::_format_attachment(url));
  EXPECT_EQ(uri.find("pw"), std::string::npos) << uri;
  EXPECT_EQ(uri.find("abc"), std::string::npos) << uri;
  EXPECT_NE(uri.find("files.example.com/a.png"), std::string::npos) << uri;
  zs::attachment::UploadedAttachment uploaded("file-9", "openai");
  EXPECT_EQ(LMSpanAttributeSetter::_serialize_json(LMSpanAttributeSetter::_format_attachment(uploaded)),
            R"({"type":"file","file_id":"file-9","modality":"document"})");
}

TEST(CanonicalFormat, ToolResultsMoveIntoAToolMessageBeforeTheirMessage) {
  const auto setter = make_setter();
  const auto msg = zs::Message::user(std::vector<zs::MessageContent>{std::string("text"), zs::ToolResult{"a", "1"},
                                                                     zs::ToolResult{"b", "2"}});
  auto config = all_on();
  EXPECT_EQ(LMSpanAttributeSetter::_serialize_json(setter._format_input_message(msg, *config)),
            R"([{"role":"tool","parts":[{"type":"tool_call_response","id":"a","response":"1"},)"
            R"({"type":"tool_call_response","id":"b","response":"2"}]},)"
            R"({"role":"user","parts":[{"type":"text","content":"text"}]}])");
  config->input_tool_results = false;
  EXPECT_EQ(LMSpanAttributeSetter::_serialize_json(setter._format_input_message(msg, *config)),
            R"([{"role":"user","parts":[{"type":"text","content":"text"}]}])");
  config->input_text = false;
  EXPECT_TRUE(setter._format_input_message(msg, *config).empty());
}

TEST(CanonicalFormat, OversizedTextPartIsSkippedNamingStr) {
  qorv_core::testing::LogCapture logs;
  const auto setter = make_setter();
  const auto msg = zs::Message::user(
      std::vector<zs::MessageContent>{std::string(100, 'x'), zs::ToolCall{"1", "f", {}, {}}});
  const auto result = setter._format_input_message(msg, *all_on(80));
  EXPECT_EQ(LMSpanAttributeSetter::_serialize_json(result),
            R"([{"role":"user","parts":[{"type":"tool_call","id":"1","name":"f","arguments":{}}]}])");
  EXPECT_EQ(logs.messages(kLogger, LogLevel::warning),
            (std::vector<std::string>{"Skipping input part 'str': Serialized trace content exceeds the configured "
                                      "attribute size limit. Reduce the content size or raise the size limit, then "
                                      "retry."}));
}

}  // namespace

}  // namespace QORV_UNITY_ID
