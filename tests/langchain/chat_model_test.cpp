/*
 * Tests the chat-model layer under the invoker: adding streamed chunks, converting messages to and
 * from JSON, parsing structured answers, and binding tools or a schema to a model. The sum tests
 * build their operands with small helpers, add them with operator+ and compare the total. The
 * record type made here serves both direct parsing and schema binding. The binding test queues
 * answers in a scripted model, calls it several times and then reads the requests it recorded, so
 * the queue, the calls and the request positions must stay in step.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "langchain/scripted_chat_model.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace s = qorv_zavodizod::schema;
using namespace lc_test;
using qorv_test::run_task;

namespace chat_model_test {

// Only the content is set; a test assigns tool calls, usage or metadata itself where it needs
// them.
lc::AIMessage chunk(json::value content) {
  lc::AIMessage m;
  m.content = std::move(content);
  return m;
}

// The arguments are kept as a JSON string and not parsed, because a streamed piece such as {"ci is
// not valid JSON until the rest has been added.
lc::ToolCall fragment(std::int64_t index, std::string id, std::string name, std::string args) {
  return lc::ToolCall{std::move(id), std::move(name), json::value(std::move(args)), index};
}

struct Answer : s::RecordBase {
  std::int64_t value = 0;
  std::string repr() const override { return "Answer(value=" + std::to_string(value) + ")"; }
  utils::AnyMap field_map() const override { return {{"value", value}}; }
};

s::RecordType answer_type() {
  return s::RecordType{"Answer",
                       {{"title", "Answer"}, {"type", "object"}},
                       [](const utils::AnyMap& m) -> s::RecordPtr {
                         const utils::Value* v = m.find("value");
                         // A missing key and a value that is not an integer end in the same error,
                         // so {"value": "seven"} is refused as well. The null test has to come
                         // first because v is dereferenced right after it.
                         if (v == nullptr || !v->is_int())
                           throw utils::ValidationError("Answer", {utils::FieldError{"value", "Field required"}});
                         auto a = std::make_shared<Answer>();
                         a->value = v->as_int();
                         return a;
                       }};
}

}  // namespace chat_model_test

using namespace chat_model_test;

// Fragments of two interleaved tool calls, a text, a usage chunk and a finish reason add up to one
// message carrying all of them.
TEST(ChunkSum, StreamedFragmentsAddUpToOneMessage) {
  lc::AIMessage a = chunk("Let me ");
  a.tool_calls = {fragment(0, "call_1", "get_weather", "{\"ci")};
  a.response_metadata = {{"model_name", "m"}};
  lc::AIMessage b = chunk("check.");
  // The start of call 1 comes before the rest of call 0, so position cannot pair the pieces; the
  // index does. The empty id and name must leave "call_1" and "get_weather" as they are.
  b.tool_calls = {fragment(1, "call_2", "get_time", ""), fragment(0, "", "", "ty\": \"Oslo\"}")};
  lc::AIMessage c = chunk("");
  c.tool_calls = {fragment(1, "", "", "{}")};
  c.response_metadata = {{"finish_reason", "tool_calls"}, {"model_name", nullptr}};
  lc::AIMessage d = chunk("");
  d.usage_metadata = json::object{{"input_tokens", 10},
                                  {"output_tokens", 4},
                                  {"output_token_details", json::object{{"reasoning", 1}}}};
  lc::AIMessage e = chunk("");
  e.usage_metadata = json::object{{"input_tokens", 2}, {"output_token_details", json::object{{"reasoning", 2}}}};

  const lc::AIMessage sum = a + b + c + d + e;
  EXPECT_EQ(sum.content, json::value("Let me check."));
  ASSERT_EQ(sum.tool_calls.size(), 2u);
  EXPECT_EQ(sum.tool_calls[0], fragment(0, "call_1", "get_weather", "{\"city\": \"Oslo\"}"));
  EXPECT_EQ(sum.tool_calls[1], fragment(1, "call_2", "get_time", "{}"));
  // Counts add up key by key, inside nested objects too: input 10 + 2 = 12 and reasoning 1 + 2 =
  // 3. Output stays 4 because the last chunk has no such key.
  EXPECT_EQ(*sum.usage_metadata, (json::object{{"input_tokens", 12},
                                                {"output_tokens", 4},
                                                {"output_token_details", json::object{{"reasoning", 3}}}}));
  // A null later value does not erase a known one.
  EXPECT_EQ(sum.response_metadata, (json::object{{"model_name", "m"}, {"finish_reason", "tool_calls"}}));
  // The left operand's usage stays untouched when the right one has none.
  EXPECT_FALSE((a + b).usage_metadata);
}

TEST(ChunkSum, ContentsOfEitherForm) {
  const json::value blocks = json::parse(R"([{"type": "text", "text": "Hel", "index": 0}])");
  // Strings are joined, and blocks merge when their index is equal: "Hel" and "lo" at index 0 give
  // "Hello", while a block at index 1 is appended. Text before blocks turns into a block without
  // an index; empty text adds no block.
  struct Case {
    const char* name;
    json::value left, right, expected;
  } cases[] = {
      {"texts", "a", "b", "ab"},
      {"empty text then blocks", "", blocks, blocks},
      {"text then blocks", "x", blocks, json::parse(R"([{"type": "text", "text": "x"},
                                                        {"type": "text", "text": "Hel", "index": 0}])")},
      {"blocks of one index merge", blocks, json::parse(R"([{"type": "text", "text": "lo", "index": 0}])"),
       json::parse(R"([{"type": "text", "text": "Hello", "index": 0}])")},
      {"blocks of other indexes append", blocks, json::parse(R"([{"type": "text", "text": "!", "index": 1}])"),
       json::parse(R"([{"type": "text", "text": "Hel", "index": 0}, {"type": "text", "text": "!", "index": 1}])")},
  };
  for (const auto& c : cases) EXPECT_EQ((chunk(c.left) + chunk(c.right)).content, c.expected) << c.name;
  // The text is gathered from bare strings and text blocks alike, and the image block adds nothing
  // to it.
  EXPECT_EQ(chunk(json::parse(R"(["a", {"type": "text", "text": "b"}, {"type": "image_url"}])")).text(), "ab");
}

TEST(Messages, DictionaryFormRoundTrips) {
  lc::AIMessage ai = chunk(json::array{json::object{{"type", "text"}, {"text", "hi"}}});
  ai.tool_calls = {lc::ToolCall{"c1", "f", json::object{{"x", 1}}, {}}};
  ai.usage_metadata = usage(1, 2);
  ai.response_metadata = {{"finish_reason", "stop"}};
  const std::vector<lc::Message> messages{lc::SystemMessage{json::array{}}, lc::HumanMessage{"plain"}, ai,
                                          lc::ToolMessage{"out", "c1"}};
  // The dictionaries are compared, not the messages: each one is read back and written again, so a
  // field lost while reading shows up as a difference. The list covers block content, plain string
  // content and a tool result.
  for (const lc::Message& m : messages) {
    const json::object dict = lc::message_to_json(m);
    EXPECT_EQ(lc::message_to_json(lc::message_from_json(dict)), dict) << json::serialize(dict);
  }
  EXPECT_EQ(lc::message_to_json(ai).at("tool_calls"),
            json::parse(R"([{"type": "tool_call", "id": "c1", "name": "f", "args": {"x": 1}}])"));
  EXPECT_THROW(lc::message_from_json(json::parse(R"({"type": "robot"})")), qorv_core::ValueError);
  EXPECT_THROW(lc::message_from_json(json::parse(R"({"type": "human", "content": 3})")), qorv_core::ValueError);
}

TEST(StructuredParsing, MapRecordAndFailures) {
  const s::ResponseSchema map_schema = json::object{{"type", "object"}};
  lc::StructuredResult r = lc::parse_structured(ai_text(R"({"value": 7})"), map_schema);
  EXPECT_EQ(r.parsed, utils::Value(utils::AnyMap{{"value", 7}}));
  EXPECT_EQ(r.raw.text(), R"({"value": 7})");

  r = lc::parse_structured(ai_text(R"({"value": 7})"), answer_type());
  auto record = r.parsed.get_object<s::RecordBase>();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->repr(), "Answer(value=7)");

  // One text for each way to fail: no JSON at all, JSON that is not an object, and an object the
  // record factory refuses. None of them throws; the error is returned beside a null value and the
  // untouched raw answer.
  for (const char* text : {"not json", "[1, 2]", R"({"value": "seven"})"}) {
    r = lc::parse_structured(ai_text(text), answer_type());
    EXPECT_TRUE(r.parsed.is_null()) << text;
    EXPECT_TRUE(r.parsing_error) << text;
    EXPECT_EQ(r.raw.text(), text);
  }
}

// Bindings hand their tools or schema to the model per call and leave the model itself unbound.
TEST(Bindings, ToolsAndSchemaReachTheModel) {
  auto model = std::make_shared<ScriptedChatModel>();
  // Answers are used up in call order: the tool binding gets "a", the raw-keeping schema binding
  // the object, the strict binding "not json" and the bare model "c". Reordering the calls below
  // means reordering this list.
  model->answers = {ai_text("a"), ai_text(R"({"value": 1})"), ai_text("not json"), ai_text("c")};
  lc::Tool tool{"get_time", "Current time.", json::object{{"type", "object"}}, {}};
  auto with_tools = model->bind_tools({tool});
  auto structured = model->with_structured_output(answer_type(), /*include_raw=*/true);
  auto strict = model->with_structured_output(answer_type());

  // This lambda is a coroutine, so the fatal ASSERT macros cannot be used inside it: they expand
  // to a plain return, which a coroutine may not contain.
  run_task([&]() -> qorv_core::Task<void> {
    const lc::InvokeResult first = co_await with_tools->ainvoke({lc::HumanMessage{"q"}}, {{"temperature", 0.5}});
    EXPECT_EQ(std::get<lc::AIMessage>(first).text(), "a");
    const lc::InvokeResult second = co_await structured->ainvoke({lc::HumanMessage{"q"}}, {});
    EXPECT_TRUE(std::get<lc::StructuredResult>(second).parsed.get_object<s::RecordBase>());
    // Without the raw answer a parse failure is raised.
    bool raised = false;
    try {
      co_await strict->ainvoke({lc::HumanMessage{"q"}}, {});
    } catch (const qorv_core::ValueError&) {
      raised = true;
    }
    EXPECT_TRUE(raised);
    const lc::InvokeResult last = co_await model->ainvoke({lc::HumanMessage{"q"}}, {});
    EXPECT_EQ(std::get<lc::AIMessage>(last).text(), "c");
  });

  // The strict call counts too, as its request was recorded before its answer failed to parse. It
  // sits at index 2, which makes index 3 the call on the bare model, where neither tools nor
  // schema may have leaked in.
  ASSERT_EQ(model->requests.size(), 4u);
  ASSERT_EQ(model->requests[0].tools.size(), 1u);
  EXPECT_EQ(model->requests[0].tools[0].name, "get_time");
  EXPECT_EQ(model->requests[0].options, (json::object{{"temperature", 0.5}}));
  EXPECT_FALSE(model->requests[0].response_schema);
  EXPECT_TRUE(model->requests[1].tools.empty());
  EXPECT_TRUE(model->requests[1].response_schema);
  EXPECT_TRUE(model->requests[3].tools.empty());
  EXPECT_FALSE(model->requests[3].response_schema);
}

}  // namespace QORV_UNITY_ID
