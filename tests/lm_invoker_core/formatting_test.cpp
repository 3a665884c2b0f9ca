/*
 * Exercises the message formatting helpers with hand-built messages and compares whole results by
 * equality. Small builders make single-role messages, so input and expected output are written in
 * the same terms. The checks follow the helpers in turn: splitting off a leading system text,
 * merging runs of tool results, turning structured output into a map or a record, sending each
 * content to its hook, and looking up a native tool by type. Refusals by the extractor and the
 * base hooks are compared by exact text, so rewording such an error breaks a test here.
 */
#include <gtest/gtest.h>

#include "qorv_zavodizod/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/formatting.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "test_helpers.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace li = qorv_zavodizod::lm_invoker;
namespace s = qorv_zavodizod::schema;
namespace u = qorv_zavodizod::utils;
namespace ex = qorv_zavodizod::exceptions;
using s::Message;
using s::MessageContent;
using s::MessageRole;
using lm_core_test::attachment;
using lm_core_test::thrown_message;
using lm_core_test::uploaded_attachment;
using lm_core_test::url_attachment;

namespace {

// The third member, the metadata, starts empty. A test that needs metadata sets it on the message
// afterwards.
Message msg(MessageRole role, std::vector<MessageContent> contents) { return Message{role, std::move(contents), {}}; }
Message sys(std::string text) { return msg(MessageRole::SYSTEM, {std::move(text)}); }
Message user(std::string text) { return msg(MessageRole::USER, {std::move(text)}); }
// Builds one user message with a tool result per id. The payload is derived from the id, "1"
// giving "r1", so an equality check also notices a result paired with the wrong id.
Message results(std::vector<std::string> ids) {
  std::vector<MessageContent> contents;
  for (auto& id : ids) contents.emplace_back(s::ToolResult{id, "r" + id});
  return msg(MessageRole::USER, std::move(contents));
}
// Builds one assistant message with a call per id. The calls differ only in their id, and the
// assistant role is what ends a run of tool results in the merge test.
Message calls(std::vector<std::string> ids) {
  std::vector<MessageContent> contents;
  for (auto& id : ids) contents.emplace_back(s::ToolCall{id, "t", {}, std::nullopt});
  return msg(MessageRole::ASSISTANT, std::move(contents));
}

}  // namespace

// A system text is found only when the input is a message list whose first message has the system
// role and holds a text. A bare string or a bare list of contents has no roles and gives nullopt.
// An empty system text is still a text: it comes back as "" and not as nullopt, so callers must
// test for presence and not for emptiness.
TEST(SystemMessage, OnlyALeadingSystemTextCounts) {
  struct Case {
    const char* name;
    s::LMInput input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"plain text", std::string("S"), std::nullopt},
      {"empty list", std::vector<Message>{}, std::nullopt},
      {"bare contents", std::vector<MessageContent>{std::string("S")}, std::nullopt},
      {"user first", std::vector<Message>{user("U"), sys("S")}, std::nullopt},
      {"system attachment", std::vector<Message>{msg(MessageRole::SYSTEM, {attachment("image/png")})}, std::nullopt},
      {"system without contents", std::vector<Message>{msg(MessageRole::SYSTEM, {})}, std::nullopt},
      {"system first", std::vector<Message>{sys("S"), user("U")}, "S"},
      {"empty system text", std::vector<Message>{sys(""), user("U")}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(li::_get_system_message(c.input), c.expected) << c.name;
}

TEST(SystemMessage, Separation) {
  {
    // With other messages behind it, the system message leaves the list and its text is returned
    // beside it.
    auto [messages, text] = li::_separate_system_message({sys("S"), user("U")});
    EXPECT_EQ(messages, std::vector<Message>{user("U")});
    EXPECT_EQ(text, "S");
  }
  {
    // A lone system message travels as a user message and no system text is reported.
    auto [messages, text] = li::_separate_system_message({sys("S")});
    // Stops the test before messages[0] is read from a list that might be empty.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], user("S"));
    EXPECT_TRUE(messages[0].metadata.empty());
    EXPECT_EQ(text, std::nullopt);
  }
  {
    // Without a system message the list passes through unchanged.
    auto [messages, text] = li::_separate_system_message({user("U")});
    EXPECT_EQ(messages, std::vector<Message>{user("U")});
    EXPECT_EQ(text, std::nullopt);
  }
  {
    // The empty system text is split off like any other: the list shrinks from three messages to
    // two and the text is "", distinct from the nullopt above.
    auto [messages, text] = li::_separate_system_message({sys(""), user("U"), user("V")});
    EXPECT_EQ(messages, (std::vector<Message>{user("U"), user("V")}));
    EXPECT_EQ(text, "");
  }
}

// Six messages become four: results 1 and 2 join, the assistant calls end that run, results 3 and
// 4 join, and the closing user text stays on its own.
TEST(ToolResultMerge, RunsOfToolResultMessagesBecomeOne) {
  Message first = results({"1"});
  // Only the first message of the run carries metadata, and the merged message is expected to keep
  // it.
  first.metadata.set("turn", 1);
  const std::vector<Message> input{first, results({"2"}), calls({"3", "4"}), results({"3"}), results({"4"}), user("U")};
  // A copy taken before the call, since the input itself could not reveal a change made to it.
  const std::vector<Message> before = input;

  Message merged12 = results({"1", "2"});
  merged12.metadata.set("turn", 1);
  const std::vector<Message> expected{merged12, calls({"3", "4"}), results({"3", "4"}), user("U")};
  EXPECT_EQ(li::_merge_adjacent_tool_result_messages(input), expected);
  // Merging again gives the same result and the input is untouched.
  EXPECT_EQ(li::_merge_adjacent_tool_result_messages(input), expected);
  EXPECT_EQ(input, before);
}

TEST(ToolResultMerge, MixedAndEmptyMessages) {
  // A text beside the tool result keeps this message out of the run, although it has the user role
  // and holds a result. Merging it would mix the note into a message made of results alone.
  const Message mixed = msg(MessageRole::USER, {s::ToolResult{"2", "r"}, std::string("note")});
  EXPECT_EQ(li::_merge_adjacent_tool_result_messages({results({"1"}), mixed}),
            (std::vector<Message>{results({"1"}), mixed}));
  // A message without contents joins the run and adds nothing.
  EXPECT_EQ(li::_merge_adjacent_tool_result_messages({results({"1"}), msg(MessageRole::USER, {}), results({"2"})}),
            std::vector<Message>{results({"1", "2"})});
  EXPECT_TRUE(li::_merge_adjacent_tool_result_messages({}).empty());
}

// Without a record type the extractor returns the map alternative of its result variant, and
// std::get throws if it holds another one.
TEST(StructuredOutput, MapsPassAndOtherValuesAreRefused) {
  const u::AnyMap map{{"a", 1}};
  EXPECT_EQ(std::get<u::AnyMap>(li::_extract_structured_output(u::Value(map), std::nullopt)), map);
  // A schema given as a JSON object selects the same outcome as no schema: the map comes back as a
  // map, not as a record.
  const s::ResponseSchema json_schema = boost::json::object{{"type", "object"}};
  EXPECT_EQ(std::get<u::AnyMap>(li::_extract_structured_output(u::Value(map), json_schema)), map);
  // JSON decoded by a provider reader converts directly.
  EXPECT_EQ(std::get<u::AnyMap>(li::_extract_structured_output(boost::json::value{{"a", 1}}, std::nullopt)), map);

  // The refusal names the received type as "list" or "str", and it is the same with no schema as
  // with a JSON schema.
  EXPECT_EQ(thrown_message<ex::ZavodizodTypeError>(
                [] { li::_extract_structured_output(u::Value(u::ValueList{}), std::nullopt); }),
            "Expected structured_output to be a dictionary, got list. Return a dictionary as the structured output "
            "and retry.");
  EXPECT_EQ(thrown_message<ex::ZavodizodTypeError>([&] { li::_extract_structured_output(u::Value("x"), json_schema); }),
            "Expected structured_output to be a dictionary, got str. Return a dictionary as the structured output "
            "and retry.");
}

// A record type brings its own converter, which turns the map into a record or throws.
TEST(StructuredOutput, RecordTypeConvertsAndItsRefusalPasses) {
  // The smallest record the test needs. The value defaults to 0, so seeing 7 in the repr proves
  // that the converter filled it in.
  struct Answer : s::RecordBase {
    std::int64_t value = 0;
    std::string repr() const override { return "Answer(value=" + std::to_string(value) + ")"; }
    u::AnyMap field_map() const override { return {{"value", value}}; }
  };
  s::RecordType type{"Answer", {{"title", "Answer"}}, [](const u::AnyMap& m) -> s::RecordPtr {
                       const u::Value* v = m.find("value");
                       // The lookup gives a null pointer for a missing key, so that test must come
                       // before is_int, and is_int before as_int. A value of the wrong type is
                       // refused with the same error as a missing one.
                       if (v == nullptr || !v->is_int()) throw u::ValidationError("Answer", {u::FieldError{"value", "Field required"}});
                       auto a = std::make_shared<Answer>();
                       a->value = v->as_int();
                       return a;
                     }};
  auto out = li::_extract_structured_output(u::Value(u::AnyMap{{"value", 7}}), s::ResponseSchema(type));
  auto record = std::get<s::RecordPtr>(out);
  // Guards the dereference on the next line against a null record.
  ASSERT_TRUE(record);
  EXPECT_EQ(record->repr(), "Answer(value=7)");
  // The empty map has no "value", so the converter throws. Its ValidationError must arrive under
  // its own type, unlike the type error raised for output that is no map.
  EXPECT_THROW(li::_extract_structured_output(u::Value(u::AnyMap{}), s::ResponseSchema(type)), u::ValidationError);
}

namespace {

// Records which hook received a content; the attachment and text hooks are overridden.
struct RecordingHooks : li::ContentParseHooks {
  // Echoes the mime type, which shows that the attachment itself reached the hook and not just the
  // call.
  boost::json::value _parse_attachment(const s::Attachment& a) const override {
    return {{"hook", "attachment"}, {"mime", a.mime_type}};
  }
  boost::json::value _parse_url_attachment(const s::attachment::URLAttachment&) const override {
    return {{"hook", "url_attachment"}};
  }
  // Echoes the id so the test can tell that the given call was passed on.
  boost::json::value _parse_tool_call(const s::ToolCall& c) const override { return {{"hook", "tool_call"}, {"id", c.id}}; }
  boost::json::value _parse_tool_result(const s::ToolResult&) const override { return {{"hook", "tool_result"}}; }
  boost::json::value _parse_thinking(const s::Thinking&) const override { return {{"hook", "thinking"}}; }
  // Text is the one kind whose hook also takes the keyword arguments, so they are echoed for
  // comparison.
  boost::json::value _parse_text(const std::string& text, const boost::json::object& kwargs) const override {
    return {{"hook", "text"}, {"text", text}, {"kwargs", kwargs}};
  }
};

}  // namespace

// Each content is sent through the one entry point, and the "hook" entry of the answer tells which
// override was chosen.
TEST(ContentDispatch, EachKindReachesItsHook) {
  const RecordingHooks hooks;
  const boost::json::object kw{{"role", "user"}};
  // URL attachments have a hook of their own. Uploaded ones share the general attachment hook with
  // inline data, so an override of that hook has to cope with both.
  EXPECT_EQ(hooks._parse_content(url_attachment("image/png"), kw), (boost::json::value{{"hook", "url_attachment"}}));
  EXPECT_EQ(hooks._parse_content(uploaded_attachment("openai"), kw).at("hook"), "attachment");
  EXPECT_EQ(hooks._parse_content(attachment("image/png"), kw), (boost::json::value{{"hook", "attachment"}, {"mime", "image/png"}}));
  EXPECT_EQ(hooks._parse_content(s::ToolCall{"c1", "t", {}, std::nullopt}, kw), (boost::json::value{{"hook", "tool_call"}, {"id", "c1"}}));
  EXPECT_EQ(hooks._parse_content(s::ToolResult{"c1", "r"}, kw), (boost::json::value{{"hook", "tool_result"}}));
  EXPECT_EQ(hooks._parse_content(s::Thinking{}, kw), (boost::json::value{{"hook", "thinking"}}));
  EXPECT_EQ(hooks._parse_content(std::string("hi"), kw),
            (boost::json::value{{"hook", "text"}, {"text", "hi"}, {"kwargs", kw}}));
}

// A host that overrides nothing refuses every kind listed here with a value error naming the kind.
// Inline and uploaded attachments give the same text because they meet in the same hook.
TEST(ContentDispatch, BaseHooksRefuseTheirKind) {
  const li::ContentParseHooks base;
  struct Case {
    MessageContent content;
    std::string expected;
  };
  const Case cases[] = {
      {attachment("image/png"), "Attachments are not supported here. Use a supported content type and retry."},
      {uploaded_attachment("openai"), "Attachments are not supported here. Use a supported content type and retry."},
      {url_attachment("image/png"), "URL attachments are not supported. Use a supported content type and retry."},
      {s::ToolCall{}, "Tool calls are not supported here. Use a supported content type and retry."},
      {s::ToolResult{}, "Tool results are not supported here. Use a supported content type and retry."},
      {s::Thinking{}, "Thinking content is not supported here. Use a supported content type and retry."},
      {std::string("hi"), "Text is not supported here. Use a supported content type and retry."},
  };
  // The keyword arguments are left out here, so this also covers calling the entry point with its
  // default.
  for (const auto& c : cases)
    EXPECT_EQ(thrown_message<ex::ZavodizodValueError>([&] { base._parse_content(c.content); }), c.expected);
}

TEST(NativeTools, HasNativeTool) {
  using s::NativeToolType;
  // Two entries share a type and differ only in their options. The lookup goes by type alone, so
  // neither the duplicate nor the options change the answer, and an empty list gives false.
  const std::vector<s::NativeTool> tools{s::NativeTool{NativeToolType::WEB_SEARCH, {}},
                                         s::NativeTool{NativeToolType::WEB_SEARCH, {{"x", 1}}}};
  EXPECT_TRUE(li::_has_native_tool(tools, NativeToolType::WEB_SEARCH));
  EXPECT_FALSE(li::_has_native_tool(tools, NativeToolType::IMAGE_GENERATION));
  EXPECT_FALSE(li::_has_native_tool({}, NativeToolType::WEB_SEARCH));
}

}  // namespace QORV_UNITY_ID
