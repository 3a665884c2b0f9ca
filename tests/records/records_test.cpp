/*
 * Pins down the behaviour of the schema records: their Python-like text forms, the checks on the
 * map road through `model_validate`, the token arithmetic, the output builders, the event
 * factories and the history formatter. Tests build a record directly or from an `AnyMap` and
 * compare whole texts, field maps or values, so a change in field order, quoting or wording shows
 * up as a failure. Refused input is checked by comparing the result of `failing_fields` with a
 * list of field names, or by catching the exception where its message and code matter too. The
 * tests share no mutable state, since `search_call` returns a fresh value.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "qorv_core/event.hpp"
#include "qorv_zavodizod/exceptions.hpp"
#include "qorv_zavodizod/schema/activity.hpp"
#include "qorv_zavodizod/schema/code_exec_result.hpp"
#include "qorv_zavodizod/schema/events.hpp"
#include "qorv_zavodizod/schema/formatter.hpp"
#include "qorv_zavodizod/schema/lm_input.hpp"
#include "qorv_zavodizod/schema/lm_output.hpp"
#include "qorv_zavodizod/schema/mcp.hpp"
#include "qorv_zavodizod/schema/message.hpp"
#include "qorv_zavodizod/schema/stream_buffer.hpp"
#include "qorv_zavodizod/schema/token_usage.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "support/validation.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace s = qorv_zavodizod::schema;
namespace u = qorv_zavodizod::utils;
namespace ex = qorv_zavodizod::exceptions;
using u::AnyMap;
using u::Value;

namespace {

using qorv_test::failing_fields;

// Returned by value, so a test may change its copy, as the bytes case below does. The empty fourth
// member is what the text forms show as `data=None`.
s::ToolCall search_call() { return s::ToolCall{"call_1", "search", AnyMap{{"q", "news"}}, std::nullopt}; }

}  // namespace

// ---- Messages and leaf records ----

TEST(Message, TextFormsAndFactories) {
  // A single text becomes a contents list with one item. The two text forms differ in the class
  // name with its parentheses and in the separator: a comma for `repr()`, a space for `str()`.
  const auto m = s::Message::user("Hi");
  EXPECT_EQ(m.repr(), "Message(role=<MessageRole.USER: 'user'>, contents=['Hi'], metadata={})");
  EXPECT_EQ(m.str(), "role=<MessageRole.USER: 'user'> contents=['Hi'] metadata={}");

  // The list mixes two alternatives of the content variant. Both must keep their kind and their
  // order.
  const auto a = s::Message::assistant({search_call(), s::Thinking{"", "hmm", "", ""}});
  ASSERT_EQ(a.contents.size(), 2u);
  EXPECT_EQ(a.role, s::MessageRole::ASSISTANT);
  EXPECT_TRUE(std::holds_alternative<s::ToolCall>(a.contents[0]));
  EXPECT_TRUE(std::holds_alternative<s::Thinking>(a.contents[1]));

  // Two texts stay two entries and are not joined. The second argument becomes the metadata.
  const auto sys = s::Message::system({"a", "b"}, AnyMap{{"k", 1}});
  EXPECT_EQ(sys.repr(), "Message(role=<MessageRole.SYSTEM: 'system'>, contents=['a', 'b'], metadata={'k': 1})");
  // Naming the vector type makes this a list of contents rather than a text. An empty list is
  // accepted and gives a message with no contents.
  EXPECT_TRUE(s::Message::user(std::vector<s::MessageContent>{}).contents.empty());
  EXPECT_TRUE(s::Message::user("x", AnyMap{}).metadata.empty());
}

TEST(Message, MapRoadChecksRoleAndContents) {
  // The unknown key `extra` does not make validation fail, and the role text is turned into its
  // enum value.
  const auto m = s::Message::model_validate(AnyMap{{"role", "assistant"}, {"contents", u::ValueList{"x"}}, {"extra", 1}});
  EXPECT_EQ(m.role, s::MessageRole::ASSISTANT);
  // The empty contents list is valid here, so the refused role is the sole field reported.
  EXPECT_EQ(failing_fields([] { s::Message::model_validate(AnyMap{{"role", "tool"}, {"contents", u::ValueList{}}}); }),
            std::vector<std::string>{"role"});
  // An integer is not converted to text. The error names the list field, not the position of the
  // bad item.
  EXPECT_EQ(failing_fields([] { s::Message::model_validate(AnyMap{{"role", "user"}, {"contents", u::ValueList{42}}}); }),
            std::vector<std::string>{"contents"});
  // A message can be wrapped as an object leaf like other records, but it is not one of the
  // content kinds, so messages cannot be nested.
  const auto nested = Value::object(std::make_shared<s::Message>(s::Message::user("x")));
  EXPECT_EQ(failing_fields([&] { s::Message::model_validate(AnyMap{{"role", "user"}, {"contents", u::ValueList{nested}}}); }),
            std::vector<std::string>{"contents"});
  // Content kinds given as object leaves keep their kind.
  const auto tc = Value::object(std::make_shared<s::ToolCall>(search_call()));
  const auto with_call = s::Message::model_validate(AnyMap{{"role", "assistant"}, {"contents", u::ValueList{tc}}});
  // The expected call comes from a second `search_call()`, so this compares by value and not by
  // identity.
  EXPECT_EQ(std::get<s::ToolCall>(with_call.contents[0]), search_call());
}

TEST(LMInput, FormsBecomeConversations) {
  // Plain text is read as one user message.
  auto from_text = s::to_messages(std::string("Hi"));
  ASSERT_EQ(from_text.size(), 1u);
  EXPECT_EQ(from_text[0], s::Message::user("Hi"));

  // A list of contents becomes one message holding both items, not one message per item.
  auto from_contents = s::to_messages(std::vector<s::MessageContent>{s::ToolResult{"1", "ok"}, "text"});
  ASSERT_EQ(from_contents.size(), 1u);
  EXPECT_EQ(from_contents[0].contents.size(), 2u);

  std::vector<s::Message> convo{s::Message::system("s"), s::Message::user("u")};
  // A list that already consists of messages comes back equal, with its order kept.
  EXPECT_EQ(s::to_messages(convo), convo);
  EXPECT_TRUE(s::to_messages(std::vector<s::Message>{}).empty());
  // Empty contents give an empty conversation, not a user message without contents, although
  // `Message::user` itself accepts an empty list.
  EXPECT_TRUE(s::to_messages(std::vector<s::MessageContent>{}).empty());
}

TEST(LeafRecords, TextFormsAndChecks) {
  EXPECT_EQ(search_call().repr(), "ToolCall(id='call_1', name='search', args={'q': 'news'}, data=None)");
  EXPECT_EQ(search_call().str(), "id='call_1' name='search' args={'q': 'news'} data=None");
  EXPECT_EQ(s::Thinking{}.repr(), "Thinking(id='', thinking='', type='', data='')");
  auto with_bytes = search_call();
  // The explicit length keeps the leading zero byte; building from the literal alone would stop
  // there and give an empty string. The `\xff` escape ends before `z` because `z` is not a hex
  // digit.
  with_bytes.data = std::string("\x00\xffz", 3);
  // Data is shown as a bytes literal: the first two bytes are escaped and the printable `z` stands
  // as it is.
  EXPECT_EQ(with_bytes.repr(), "ToolCall(id='call_1', name='search', args={'q': 'news'}, data=b'\\x00\\xffz')");

  // `args` is required on the map road, while a missing `data` is not reported. The next check
  // shows that an empty map is enough to satisfy it.
  EXPECT_EQ(failing_fields([] { s::ToolCall::model_validate(AnyMap{{"id", "1"}, {"name", "n"}}); }),
            std::vector<std::string>{"args"});
  EXPECT_NO_THROW(s::ToolCall::model_validate(AnyMap{{"id", "1"}, {"name", "n"}, {"args", AnyMap{}}}));
  EXPECT_EQ(failing_fields([] { s::ToolResult::model_validate(AnyMap{{"id", "1"}, {"output", 42}}); }),
            std::vector<std::string>{"output"});
  // An empty text is a proper value and is not taken for a missing one.
  EXPECT_EQ(s::ToolResult::model_validate(AnyMap{{"id", "1"}, {"output", ""}}).output, "");

  EXPECT_EQ(s::CodeExecResult{}.repr(), "CodeExecResult(id='', code='', output=[])");
  EXPECT_EQ(s::MCPCall{}.repr(), "MCPCall(id='', server_name='', tool_name='', args={}, output=None)");
  // An empty output and no output must stay apart: the first appears in the field map as a string,
  // the second as null.
  s::MCPCall empty_output;
  empty_output.output = "";
  EXPECT_TRUE(empty_output.field_map().at("output").is_string());
  EXPECT_TRUE(s::MCPCall{}.field_map().at("output").is_null());
  // Equality covers the output list item by item, so the same texts in another order make a
  // different record.
  EXPECT_EQ(s::CodeExecResult({"1", "c", {"a", "b"}}), s::CodeExecResult({"1", "c", {"a", "b"}}));
  EXPECT_NE(s::CodeExecResult({"1", "c", {"a", "b"}}), s::CodeExecResult({"1", "c", {"b", "a"}}));
  // Both bad fields are reported in one go, in field order. The missing `code` is not among them,
  // so it may be left out.
  EXPECT_EQ(failing_fields([] { s::CodeExecResult::model_validate(AnyMap{{"id", 1}, {"output", u::ValueList{2}}}); }),
            (std::vector<std::string>{"id", "output"}));
}

TEST(Activity, DeclaredFieldFirstThenExtras) {
  // Even a default activity carries `type`, as an empty text.
  EXPECT_EQ(s::Activity().field_map(), (AnyMap{{"type", ""}}));
  // `type` is given second here but comes out first; the extras follow in the order in which they
  // were given.
  const auto a = s::Activity::model_validate(
      AnyMap{{"tool_name", "lookup"}, {"type", "mcp_call"}, {"server_name", "files"}, {"args", AnyMap{{"x", 1}}}});
  EXPECT_EQ(a.field_map().keys(), (std::vector<std::string>{"type", "tool_name", "server_name", "args"}));
  // An extra is read back by its name with its nested map intact.
  EXPECT_EQ(a.get("args"), Value(AnyMap{{"x", 1}}));
  EXPECT_EQ(s::Activity::model_validate(AnyMap{{"type", "custom"}}).type(), "custom");
  // `type` has to be text. A number is not converted, and an explicit null is refused as well
  // instead of falling back to the empty default.
  EXPECT_EQ(failing_fields([] { s::Activity::model_validate(AnyMap{{"type", 3}}); }), std::vector<std::string>{"type"});
  EXPECT_EQ(failing_fields([] { s::Activity::model_validate(AnyMap{{"type", nullptr}}); }),
            std::vector<std::string>{"type"});
}

// ---- Token usage ----

TEST(TokenUsage, TextFormsOfThePartsExamples) {
  // The caller gives no uncached or response count; both are derived. Uncached is 120 - 100 - 0 =
  // 20 and response is 30 - 10 = 20.
  const auto usage = s::TokenUsage::from_token_details(
      {.input_tokens = 120, .output_tokens = 30, .cached_tokens = 100, .thinking_tokens = 10});
  EXPECT_EQ(usage.repr(),
            "TokenUsage(input_tokens=120, output_tokens=30, input_token_details=InputTokenDetails(cache_write_tokens=0, "
            "cached_tokens=100, uncached_tokens=20), output_token_details=OutputTokenDetails(thinking_tokens=10, "
            "response_tokens=20))");
  // For this record both text forms are the same and keep the class name, while its details record
  // below uses the plain form without it.
  EXPECT_EQ(usage.str(), usage.repr());
  // The plain constructor adds no breakdowns, so both details show as None and not as zeros.
  EXPECT_EQ(s::TokenUsage().repr(),
            "TokenUsage(input_tokens=0, output_tokens=0, input_token_details=None, output_token_details=None)");
  EXPECT_EQ(s::InputTokenDetails(1, 2, 3).str(), "cache_write_tokens=1 cached_tokens=2 uncached_tokens=3");
}

TEST(TokenUsage, FromTokenDetailsRules) {
  const auto zero = s::TokenUsage::from_token_details({});
  EXPECT_EQ(zero, s::TokenUsage::from_token_details({0, 0, 0, 0, 0}));
  // Zero counts still produce both breakdowns, filled with zeros. This is what sets the factory
  // apart from a default `TokenUsage`, where they are absent.
  EXPECT_EQ(zero.input_token_details, s::InputTokenDetails());
  EXPECT_EQ(zero.output_token_details, s::OutputTokenDetails());
  // The limit itself is allowed: 6 + 4 equals 10, which leaves 0 uncached tokens.
  EXPECT_EQ(s::TokenUsage::from_token_details({.input_tokens = 10, .cached_tokens = 6, .cache_write_tokens = 4})
                .input_token_details->uncached_tokens,
            0);
  // The same holds on the output side, where 7 - 7 leaves 0 response tokens.
  EXPECT_EQ(s::TokenUsage::from_token_details({.output_tokens = 7, .thinking_tokens = 7}).output_token_details->response_tokens,
            0);

  struct Case {
    s::TokenCounts counts;
    std::string message;
  };
  // In the first row 8 + 5 = 13 exceeds 10. The row with -5 input tokens is caught by the same
  // comparison, since 0 + 0 is greater than -5, so the negative count is reported through the
  // cached-token message.
  const Case cases[] = {
      {{.input_tokens = 10, .cached_tokens = 8, .cache_write_tokens = 5},
       "Cached tokens (8) plus cache write tokens (5) cannot be greater than input tokens (10). Lower the cached "
       "tokens and retry."},
      {{.output_tokens = 50, .thinking_tokens = 60},
       "Thinking tokens (60) cannot be greater than output tokens (50). Lower the thinking tokens and retry."},
      // Both rules broken: only the cached-token rule reports.
      {{.input_tokens = 1, .output_tokens = 1, .cached_tokens = 2, .thinking_tokens = 2},
       "Cached tokens (2) plus cache write tokens (0) cannot be greater than input tokens (1). Lower the cached "
       "tokens and retry."},
      {{.input_tokens = -5},
       "Cached tokens (0) plus cache write tokens (0) cannot be greater than input tokens (-5). Lower the cached "
       "tokens and retry."},
      // Sums that would overflow 64 bits are compared exactly.
      {{.input_tokens = INT64_MAX, .cached_tokens = INT64_MAX, .cache_write_tokens = INT64_MAX},
       "Cached tokens (9223372036854775807) plus cache write tokens (9223372036854775807) cannot be greater than "
       "input tokens (9223372036854775807). Lower the cached tokens and retry."},
  };
  for (const auto& c : cases) {
    try {
      s::TokenUsage::from_token_details(c.counts);
      // Reached when nothing was thrown. The failure is recorded without leaving the test, so the
      // remaining rows still run, and the message tells which row it was.
      ADD_FAILURE() << c.message;
    } catch (const ex::ZavodizodValueError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.code(), "QORV-INF-VALIDATION");
    }
  }
  // -2 is not greater than 10, so the comparison with the output tokens lets it pass. It is
  // refused as a bad field instead, which is why a field name is reported here.
  EXPECT_EQ(failing_fields([] { s::TokenUsage::from_token_details({.output_tokens = 10, .thinking_tokens = -2}); }),
            std::vector<std::string>{"thinking_tokens"});
}

TEST(TokenUsage, BreakdownInvariantsCarryTheCodedError) {
  const std::string input_msg =
      "Input token details must sum to input tokens. Make the input token details add up to the input tokens and "
      "retry.";
  struct Case {
    // Each row holds a callable, so the throwing constructor runs inside the `try` below and not
    // while the table is being set up.
    std::function<void()> build;
    std::string message;
  };
  // The first row sums to 3, below 10, and the second to 23, above it, so the rule wants exact
  // equality. In the third both sides are wrong (3 against 10, 1 against 5), yet the input message
  // alone is expected. The last has no input breakdown, so that check is skipped and 1 + 1 against
  // 5 fails.
  const Case cases[] = {
      {[] { s::TokenUsage(10, 0, s::InputTokenDetails(0, 3, 0)); }, input_msg},
      {[] { s::TokenUsage(10, 0, s::InputTokenDetails(0, 3, 20)); }, input_msg},
      {[] { s::TokenUsage(10, 5, s::InputTokenDetails(0, 3, 0), s::OutputTokenDetails(0, 1)); }, input_msg},
      {[] { s::TokenUsage(0, 5, std::nullopt, s::OutputTokenDetails(1, 1)); },
       "Output token details must sum to output tokens. Make the output token details add up to the output tokens "
       "and retry."},
  };
  for (const auto& c : cases) {
    try {
      c.build();
      ADD_FAILURE() << c.message;
    } catch (const u::ValidationError& e) {
      // An assertion that ends the test, because the lines below index the first entry. Its
      // location is empty since the rule concerns the record as a whole and not a single field.
      ASSERT_EQ(e.errors().size(), 1u);
      EXPECT_EQ(e.errors()[0].loc, "");
      EXPECT_EQ(e.errors()[0].message, c.message);
      // The entry carries the coded error, and the validation error is of the value kind.
      try {
        // The entry stores an exception pointer, and rethrowing it is the way to look at its type
        // and message. An error of another type would pass the handler below and fail the test.
        std::rethrow_exception(e.errors()[0].error);
      } catch (const ex::ZavodizodValueError& coded) {
        EXPECT_EQ(coded.message(), c.message);
      }
      // The cast looks at the dynamic type, so code that handles errors by the value kind also
      // catches this validation error.
      EXPECT_NE(dynamic_cast<const qorv_core::ValueErrorKind*>(&e), nullptr);
    }
  }
  // Field checks report every failing field and skip the record rule.
  EXPECT_EQ(failing_fields([] { s::TokenUsage::model_validate(AnyMap{{"input_tokens", -1}, {"output_tokens", "x"}}); }),
            (std::vector<std::string>{"input_tokens", "output_tokens"}));
  // The missing detail counts default to 0 and the unknown key `bogus` is ignored, so the details
  // sum to 0 + 3 + 0 = 3 and match the input tokens.
  const auto from_map = s::TokenUsage::model_validate(
      AnyMap{{"input_tokens", 3}, {"input_token_details", AnyMap{{"cached_tokens", 3}, {"bogus", 1}}}});
  EXPECT_EQ(from_map.input_token_details, s::InputTokenDetails(0, 3, 0));
}

TEST(TokenUsage, SumKeepsOnlyBreakdownsBothSidesHave) {
  // The derived breakdowns of `full` are 0 + 2 + 8 on the input side and 0 + 4 on the output side.
  const auto full = s::TokenUsage::from_token_details({.input_tokens = 10, .output_tokens = 4, .cached_tokens = 2});
  const s::TokenUsage bare(5, 1);
  // `bare` has no breakdowns. Keeping those of `full` would leave details summing to 10 beside 15
  // input tokens, which breaks the sum rule, so the result has none.
  const auto sum = full + bare;
  EXPECT_EQ(sum, bare + full);
  EXPECT_EQ(sum.input_tokens, 15);
  EXPECT_EQ(sum.output_tokens, 5);
  // The operands are optionals, so this asks whether a breakdown is present, not whether its
  // counts are zero.
  EXPECT_FALSE(sum.input_token_details || sum.output_token_details);

  s::TokenUsage input_only(2, 0, s::InputTokenDetails(0, 1, 1));
  // Both sides have an input breakdown, so it is added field by field: 0 + 0, 2 + 1 = 3 and 8 + 1
  // = 9, which together match the 12 input tokens. The output breakdown is on one side alone and
  // is dropped.
  const auto mixed = full + input_only;
  EXPECT_EQ(mixed.input_token_details, s::InputTokenDetails(0, 3, 9));
  EXPECT_FALSE(mixed.output_token_details);
  // A default usage is not neutral in a sum: the counts stay 10 and 4, but both breakdowns are
  // lost. A running total started from `TokenUsage()` therefore ends without them.
  EXPECT_EQ(full + s::TokenUsage(), s::TokenUsage(10, 4));
  EXPECT_EQ(full.input_tokens, 10);  // operands unchanged
  // A total beyond the 64-bit range throws instead of wrapping round.
  EXPECT_THROW(s::TokenUsage(INT64_MAX) + s::TokenUsage(1), ex::ZavodizodValueError);
}

// ---- Language-model output ----

TEST(LMOutput, TextFormOfThePartsExample) {
  s::LMOutput out;
  // The builders return the output itself, which is what allows the chain. The token usage stays
  // unset, so it does not appear in the text below.
  out.add_text("Hello").add_structured(AnyMap{{"answer", 42}});
  out.duration = 1.25;
  out.finish_details = AnyMap{{"finish_reason", "stop"}};
  EXPECT_EQ(out.repr(),
            "LMOutput(\n"
            "    outputs=[\n"
            "        LMOutputItem(type='text', output='Hello'),\n"
            "        LMOutputItem(type='structured', output={'answer': 42})\n"
            "    ],\n"
            "    duration=1.25,\n"
            "    finish_details={'finish_reason': 'stop'}\n"
            ")");
}

TEST(LMOutput, TextFormLeavesOutEmptyPartsButAlwaysShowsUsage) {
  EXPECT_EQ(s::LMOutput().repr(), "LMOutput()");
  s::LMOutput zeroes;
  // A duration of zero counts as empty in the text form, so there it cannot be told from one that
  // was not set.
  zeroes.duration = 0.0;
  EXPECT_EQ(zeroes.repr(), "LMOutput()");
  // Usage is judged by presence and not by value: once set, it is printed even with zero counts.
  zeroes.token_usage = s::TokenUsage();
  zeroes.metadata = AnyMap{{"k", "v"}};
  EXPECT_EQ(zeroes.repr(),
            "LMOutput(\n    token_usage=TokenUsage(input_tokens=0, output_tokens=0, input_token_details=None, "
            "output_token_details=None),\n    metadata={'k': 'v'}\n)");
  // With no part after the items, the closing bracket of the list takes no comma.
  s::LMOutput items;
  items.add_text("x");
  EXPECT_TRUE(items.repr().ends_with("\n    ]\n)"));
  s::LMOutput tiny;
  // The duration follows Python's float form, with an exponent of at least two digits.
  tiny.duration = 1e-05;
  EXPECT_EQ(tiny.repr(), "LMOutput(\n    duration=1e-05\n)");
}

TEST(LMOutput, BuildersAndAccessors) {
  s::LMOutput empty;
  // With no items, `text()` gives an empty text and `structured_output()` an empty optional, so
  // callers may ask without looking for items first.
  EXPECT_EQ(empty.text(), "");
  EXPECT_FALSE(empty.structured_output());
  EXPECT_TRUE(empty.texts().empty() && empty.tool_calls().empty() && empty.citations().empty() &&
              empty.attachments().empty() && empty.mcp_calls().empty() && empty.code_exec_results().empty() &&
              empty.thinkings().empty() && empty.structured_outputs().empty());

  s::LMOutput out;
  // A vector adds one item per element. `text()` then returns the first, while `texts()` returns
  // both in order.
  out.add_text(std::vector<s::LMOutputData>{"a", "b"});
  EXPECT_EQ(out.text(), "a");
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"a", "b"}));
  // An empty vector adds nothing. Comparing addresses shows that the builder returns the same
  // object and not a copy.
  EXPECT_EQ(&out.add_text(std::vector<s::LMOutputData>{}), &out);
  EXPECT_EQ(out.outputs.size(), 2u);

  s::LMOutput mixed;
  // The accessors pick items by kind and keep their relative order, so the tool call between the
  // texts does not disturb `texts()`.
  mixed.add_text("x").add_tool_call(search_call()).add_text("y");
  EXPECT_EQ(mixed.texts(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(mixed.tool_calls(), std::vector<s::ToolCall>{search_call()});
  EXPECT_EQ(mixed.outputs[1].type, "tool_call");

  s::LMOutput structured;
  // A vector holding one map and the bare map lead to equal items; the vector is unpacked and not
  // stored as a list.
  structured.add_structured(std::vector<s::LMOutputData>{AnyMap{{"a", 1}}});
  structured.add_structured(AnyMap{{"a", 1}});
  EXPECT_EQ(structured.outputs[0], structured.outputs[1]);
  EXPECT_EQ(std::get<AnyMap>(*structured.structured_output()), (AnyMap{{"a", 1}}));

  // A payload of another kind under "text" is returned by text() and left out of tool_calls().
  s::LMOutput odd;
  odd.add_text(search_call());
  // A payload that is not a string comes back as its repr. The item's tag decides which accessor
  // sees it, not the type of the payload.
  EXPECT_EQ(odd.text(), search_call().repr());
  EXPECT_TRUE(odd.tool_calls().empty());
  // Pushed straight into the list, past the builders. An unknown tag is not counted by `texts()`,
  // which still finds the one item added above, but it does appear in the text form.
  odd.outputs.push_back(s::LMOutputItem{"custom", "z"});
  EXPECT_EQ(odd.texts().size(), 1u);
  EXPECT_NE(odd.repr().find("LMOutputItem(type='custom', output='z')"), std::string::npos);
}

TEST(LMOutput, DynamicBuilderIsAllOrNothing) {
  s::LMOutput out;
  out._add_output(s::LMOutputType::TEXT, Value(u::ValueList{"a", "b"}));
  EXPECT_EQ(out.outputs.size(), 2u);
  // `"c"` alone would be fine, but the 1 after it spoils the list. The size check below expects 2
  // and not 3, so the items have to be checked before the first one is appended.
  EXPECT_EQ(failing_fields([&] { out._add_output(s::LMOutputType::TEXT, Value(u::ValueList{"c", 1})); }),
            std::vector<std::string>{"output"});
  // A null value is an error and not the same as an empty list.
  EXPECT_EQ(failing_fields([&] { out._add_output(s::LMOutputType::TEXT, Value()); }),
            std::vector<std::string>{"output"});
  EXPECT_EQ(out.outputs.size(), 2u);
  // Record payloads travel through the dynamic builder as object leaves and must come out again
  // under their own kind.
  out._add_output(s::LMOutputType::MCP_CALL, Value::object(std::make_shared<s::MCPCall>()));
  EXPECT_EQ(out.mcp_calls().size(), 1u);
  EXPECT_EQ(failing_fields([] { s::LMOutputItem::model_validate(AnyMap{{"type", "text"}, {"output", 3.5}}); }),
            std::vector<std::string>{"output"});
}

// ---- Events and stream buffer ----

TEST(Events, FactoriesComposeTypesAndKeepTheirKind) {
  using qorv_core::EventType;
  using qorv_core::EventTypeSuffix;
  // Without arguments a content event has no id and an empty text, and its type is the bare family
  // name without a suffix.
  const auto content = s::ResponseEvent::content();
  EXPECT_FALSE(content.id);
  EXPECT_EQ(content.text(), "");
  EXPECT_EQ(content.type, EventType::RESPONSE);

  const auto start = s::ThinkingEvent::start("b1");
  const auto end = s::ThinkingEvent::end("b1");
  // Checked at compile time: a factory called through a derived event returns that class and not
  // the shared base. The `const` here comes from the `const auto` variable.
  static_assert(std::is_same_v<decltype(start), const s::ThinkingEvent>);
  static_assert(std::is_same_v<decltype(s::CodeEvent::start()), s::CodeEvent>);
  EXPECT_EQ(start.id, "b1");
  // The type is exactly the family name followed by the suffix, so a separator, if there is one,
  // has to be part of the suffix.
  EXPECT_EQ(start.type, std::string(EventType::THINKING) + std::string(EventTypeSuffix::START));
  EXPECT_EQ(start.type.size(), EventType::THINKING.size() + EventTypeSuffix::START.size());
  EXPECT_EQ(end.type, std::string(EventType::THINKING) + std::string(EventTypeSuffix::END));
  EXPECT_EQ(end.text(), "");
  EXPECT_EQ(s::ThinkingEvent::content("b1", "piece").text(), "piece");
  // The base class has no family name to put in front, so its type is the suffix alone.
  EXPECT_EQ(s::BlockBasedEvent::start().type, EventTypeSuffix::START);

  EXPECT_NO_THROW(s::ResponseEvent(std::nullopt, "", std::string(EventType::RESPONSE) + "_start"));
  // The constructor accepts a type of its own family, suffixed or not, but refuses that of another
  // family, so an event cannot claim a kind it does not have.
  EXPECT_EQ(failing_fields([] { s::ResponseEvent(std::nullopt, "", s::ThinkingEvent::start().type); }),
            std::vector<std::string>{"type"});
}

TEST(Events, ActivityEvents) {
  // With no activity the value is an empty object. A default activity, checked below, still
  // contributes its empty `type`, so the two cases stay apart.
  const auto none = s::ActivityEvent::from_activity();
  EXPECT_FALSE(none.id);
  EXPECT_EQ(none.value, boost::json::object{});
  EXPECT_EQ(none.type, qorv_core::EventType::ACTIVITY);
  EXPECT_EQ(s::ActivityEvent::from_activity("a", s::Activity()).value, (boost::json::object{{"type", ""}}));
  const auto ev = s::ActivityEvent::from_activity(std::nullopt, s::Activity("search", AnyMap{{"q", "x"}}));
  // Comparing the serialized text also fixes the key order, with `type` ahead of the extras.
  EXPECT_EQ(boost::json::serialize(ev.value), R"({"type":"search","q":"x"})");
  EXPECT_EQ(failing_fields([] { s::ActivityEvent(std::nullopt, {}, "response"); }), std::vector<std::string>{"type"});
}

TEST(StreamBuffer, DefaultsAreEmptyAndUnshared) {
  s::StreamBuffer a, b;
  EXPECT_TRUE(a.id.empty() && a.type.empty() && a.text.empty() && a.thinking.empty());
  // Filling `a` and then looking at `b` shows that two buffers do not share their default
  // containers.
  a.tool_call.set("id", "x");
  a.citations.push_back(qorv_core::Chunk{});
  EXPECT_TRUE(b.tool_call.empty() && b.citations.empty());
  // A fresh buffer has an empty `type`, so an empty constant could not be told from a buffer whose
  // type is not set.
  for (auto t : {s::StreamBufferType::CITATION, s::StreamBufferType::TEXT, s::StreamBufferType::THINKING,
                 s::StreamBufferType::TOOL_CALL})
    EXPECT_FALSE(t.empty());
  EXPECT_EQ(s::StreamBufferType::TOOL_CALL, "tool_call");
}

// ---- History formatter ----

TEST(HistoryFormatter, WrapsTextsPerRole) {
  // The order is user prefix, user suffix, assistant prefix, assistant suffix.
  s::HistoryFormatter f{"<u>", "</u>", "<a>", "</a>"};
  const std::vector<s::Message> history{
      s::Message::system("sys", AnyMap{{"keep", true}}),
      s::Message::user({"one", search_call(), ""}, AnyMap{{"drop", true}}),
      s::Message::assistant("reply"),
      s::Message::user(std::vector<s::MessageContent>{}),
  };
  const auto out = f.format_history(history);
  ASSERT_EQ(out.size(), 4u);
  // System messages pass through unwrapped and keep their metadata.
  EXPECT_EQ(out[0], history[0]);
  // Texts are wrapped one by one, and an empty one gets its markers too. The tool call is left as
  // it was, and the expected message has no metadata.
  EXPECT_EQ(out[1], s::Message::user({"<u>one</u>", search_call(), "<u></u>"}));
  EXPECT_EQ(out[2], s::Message::assistant("<a>reply</a>"));
  // A message without contents is kept and not skipped, so the result lines up with the history
  // message by message.
  EXPECT_EQ(out[3], s::Message::user(std::vector<s::MessageContent>{}));
  EXPECT_TRUE(f.format_history({}).empty());
  // Default formatter: same contents, metadata dropped.
  EXPECT_TRUE(s::HistoryFormatter{}.format_history({history[1]})[0].metadata.empty());
}

}  // namespace QORV_UNITY_ID
