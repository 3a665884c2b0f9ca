// Prompt builder: templates × values → messages or exact errors, for both strategies; history
// checks and formatting; extra contents; the extra-keys warning.
#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/prompt_builder.hpp"
#include "qorv_zavodizod/schema/attachment.hpp"
#include "qorv_zavodizod/utils/record.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace schema = qorv_zavodizod::schema;
using qorv_core::testing::LogCapture;
using qorv_zavodizod::exceptions::ZavodizodValueError;
using qorv_zavodizod::prompt_builder::PromptBuilder;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::Value;
using schema::Message;
using schema::MessageContent;
using schema::MessageRole;

namespace {

// Catches only ZavodizodValueError; other exceptions leave the helper and fail the test. The
// fallback text makes a missing error show up in the comparison.
template <class F>
std::string value_error(F&& f) {
  try {
    f();
  } catch (const ZavodizodValueError& e) {
    return e.message().value_or("");
  }
  return "<no error>";
}

// Role and text contents of each message, e.g. "system:You are Bob".
std::vector<std::string> summary(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::string s(m.role.value());
    s += ':';
    // Contents are joined without a separator and non-text items become "<item>", so a text, an
    // attachment and "extra" read as "U 1<item>extra". A message with one empty text and a message
    // with no contents both give "user:", so the number of contents has to be checked separately
    // where it matters.
    for (const auto& c : m.contents) s += std::holds_alternative<std::string>(c) ? std::get<std::string>(c) : "<item>";
    out.push_back(s);
  }
  return out;
}

// One row of the table. The expected key set is checked in either case, also for rows that end in
// an error, because the keys are known once the builder is constructed.
struct BuildCase {
  const char* name;
  bool use_jinja;
  std::string system_template;
  std::string user_template;
  std::optional<qorv_zavodizod::prompt_builder::KeyDefaults> key_defaults;
  AnyMap kwargs;
  std::set<std::string> prompt_key_set;
  // Expected messages, or the error text when `error` is set.
  std::vector<std::string> messages;
  // Null means the row expects success. It comes last with a default, so that successful rows can
  // leave it out.
  const char* error = nullptr;
};

class BuilderTable : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuilderTable, TemplatesAndValues) {
  const BuildCase& c = GetParam();
  // Built outside value_error: a row's error has to come from format, and an exception from the
  // constructor fails the test.
  PromptBuilder builder({.system_template = c.system_template,
                         .user_template = c.user_template,
                         .key_defaults = c.key_defaults,
                         .use_jinja = c.use_jinja});
  EXPECT_EQ(builder.prompt_key_set, c.prompt_key_set);
  if (c.error) {
    EXPECT_EQ(value_error([&] { builder.format(c.kwargs); }), c.error);
  } else {
    EXPECT_EQ(summary(builder.format(c.kwargs)), c.messages);
  }
}

// Expected when the missing-keys check has passed but the brace renderer still cannot fill a
// field.
constexpr const char* kBraceFail =
    "Failed to format the string template. Check that all template placeholders have values, then retry.";
constexpr const char* kJinjaFail =
    "Failed to format the Jinja template. Check the template syntax, filters, and variables, then retry.";

// An empty template yields no message, but a template that renders to nothing still does
// ("system:"). Missing keys are collected over both templates: "{a} {b}" and "{c}" with only b
// given report a and c. A null value counts as given and prints None. Two brace rows get past that
// check and fail in rendering: in "{name} {0}" the value named "0" does not fill the positional
// field, and in "{{{name}}}" the key set is empty although the renderer meets a field. Doubled
// braces are literal, so "{{strict}}" has no key.
INSTANTIATE_TEST_SUITE_P(
    Builder, BuilderTable,
    ::testing::Values(
        BuildCase{"brace_both", false, "You are {persona}.", "Answer: {question}", std::nullopt,
                  AnyMap{{"persona", "a tutor"}, {"question", "2+2?"}}, {"persona", "question"},
                  {"system:You are a tutor.", "user:Answer: 2+2?"}},
        BuildCase{"brace_user_only", false, "", "Hi {name}", std::nullopt, AnyMap{{"name", "Bob"}}, {"name"},
                  {"user:Hi Bob"}},
        BuildCase{"brace_system_only", false, "Rules {{strict}}", "", std::nullopt, {}, {}, {"system:Rules {strict}"}},
        BuildCase{"brace_default_fills", false, "", "Hi {name}", {{{"name", "Ann"}}}, {}, {"name"}, {"user:Hi Ann"}},
        BuildCase{"brace_value_beats_default", false, "", "Hi {name}", {{{"name", "Ann"}}}, AnyMap{{"name", "Bob"}},
                  {"name"}, {"user:Hi Bob"}},
        BuildCase{"brace_system_renders_empty", false, "{blank}", "x", std::nullopt, AnyMap{{"blank", ""}}, {"blank"},
                  {"system:", "user:x"}},
        BuildCase{"brace_null_value_counts_as_given", false, "", "v={v}", std::nullopt, AnyMap{{"v", nullptr}}, {"v"},
                  {"user:v=None"}},
        BuildCase{"brace_missing_keys", false, "{a} {b}", "{c}", std::nullopt, AnyMap{{"b", 1}}, {"a", "b", "c"}, {},
                  "Missing required keys: {'a', 'c'}. Provide values for the missing keys and retry."},
        BuildCase{"brace_render_error", false, "", "{name} {0}", std::nullopt, AnyMap{{"name", "x"}, {"0", "y"}},
                  {"name", "0"}, {}, kBraceFail},
        BuildCase{"brace_unfound_field", false, "{{{name}}}", "", std::nullopt, AnyMap{{"name", "x"}}, {}, {},
                  kBraceFail},
        BuildCase{"jinja_both", true, "You are {persona}.", "{% for q in questions %}Q: {q}\n{% endfor %}",
                  std::nullopt, AnyMap{{"persona", "terse"}, {"questions", qorv_zavodizod::utils::ValueList{"a", "b"}}},
                  {"persona", "questions"}, {"system:You are terse.", "user:Q: a\nQ: b\n"}},
        BuildCase{"jinja_default_fills", true, "", "Hi {name|upper}", {{{"name", "ann"}}}, {}, {"name"}, {"user:Hi ANN"}},
        BuildCase{"jinja_missing_keys", true, "{a}", "{len(b)}", std::nullopt, {}, {"a", "b"}, {},
                  "Missing required keys: {'a', 'b'}. Provide values for the missing keys and retry."},
        BuildCase{"jinja_dangerous_template", true, "", "Now import {x}", std::nullopt, AnyMap{{"x", 1}}, {"x"}, {},
                  "Template contains dangerous pattern: 'import\\\\s+'. Remove the pattern from the template and "
                  "retry."},
        BuildCase{"jinja_removed_filter", true, "", "{x|safe}", std::nullopt, AnyMap{{"x", 1}}, {"x"}, {},
                  kJinjaFail}),
    [](const auto& info) { return std::string(info.param.name); });

// These errors appear while the builder is being constructed, before any values exist. For Jinja
// that includes parsing the template, since its keys are collected there.
TEST(PromptBuilder, ConstructionErrors) {
  const std::string both_empty =
      "At least one of `system_template` or `user_template` must be provided. Provide at least one template and "
      "retry.";
  EXPECT_EQ(value_error([] { PromptBuilder b({}); }), both_empty);
  // Defaults and a history formatter do not stand in for a template, so the message is the same as
  // for empty options.
  EXPECT_EQ(value_error([] {
              PromptBuilder b({.key_defaults = {{{"a", "b"}}}, .history_formatter = schema::HistoryFormatter{}});
            }),
            both_empty);
  // Blanks are a template.
  EXPECT_NO_THROW(PromptBuilder({.user_template = " "}));
  // Template parse failures of the Jinja strategy pass out of the constructor.
  EXPECT_EQ(value_error([] { PromptBuilder b({.user_template = "{% if %}", .use_jinja = true}); }),
            "Failed to extract keys from the Jinja template. Check the template syntax and retry.");
  // The environment is checked in the constructor too. Names must match exactly, so the capital
  // letter makes this one invalid.
  EXPECT_EQ(value_error([] {
              PromptBuilder b({.user_template = "x", .use_jinja = true, .jinja_env = Value("Restricted")});
            }),
            "Invalid Jinja environment: Restricted. Use a supported Jinja environment and retry.");
  // Without Jinja the environment is ignored.
  EXPECT_NO_THROW(PromptBuilder({.user_template = "x", .jinja_env = Value(42)}));
  // History-formatter maps are validated as records.
  EXPECT_THROW(PromptBuilder({.user_template = "x", .history_formatter = AnyMap{{"prefix_user_message", 3}}}),
               qorv_zavodizod::utils::ValidationError);
}

// The builder and values are created anew for each test, so the tests share no state.
class History : public ::testing::Test {
 protected:
  // Both templates use the same key, so one value fills both. No assistant suffix is given, and
  // the assistant text then gets its prefix and nothing after it. The formatter is passed as a map
  // here and turned into a record by the builder.
  PromptBuilder builder_{{.system_template = "S {a}",
                          .user_template = "U {a}",
                          .history_formatter = AnyMap{{"prefix_user_message", "<u>"},
                                                      {"suffix_user_message", "</u>"},
                                                      {"prefix_assistant_message", "<a>"}}}};
  const AnyMap values_{{"a", "1"}};
};

TEST_F(History, FormattedHistorySitsBetweenSystemAndUser) {
  auto attachment = schema::Attachment::from_bytes("data", "f.txt");
  // Mixes text with an attachment to show that prefix and suffix wrap the text and leave the
  // attachment as it is.
  const std::vector<Message> history{Message::user(std::vector<MessageContent>{std::string("q"), attachment}),
                                     Message::assistant("r")};
  const std::vector<MessageContent> extra{attachment, std::string("extra")};
  // Extra contents join the final user message behind the rendered template, in the order given:
  // attachment first, then "extra". They are not added to the user message of the history.
  const auto messages = builder_.format(history, extra, values_);
  EXPECT_EQ(summary(messages),
            (std::vector<std::string>{"system:S 1", "user:<u>q</u><item>", "assistant:<a>r", "user:U 1<item>extra"}));
  // Compares pointers, so the attachment must be passed on as the same object, not as an equal
  // copy. Index 1 also shows that prefix and suffix are merged into the text at index 0; as
  // separate items they would push the attachment further back.
  EXPECT_EQ(std::get<schema::AttachmentPtr>(messages[1].contents[1]), attachment);
  EXPECT_EQ(std::get<schema::AttachmentPtr>(messages[3].contents[1]), attachment);
  // Absent and empty histories add nothing and are not checked.
  EXPECT_EQ(builder_.format(std::vector<Message>{}, std::nullopt, values_).size(), 2u);
  EXPECT_EQ(builder_.format(std::nullopt, std::nullopt, values_).size(), 2u);
}

TEST_F(History, UnfitHistories) {
  // The roles alternate correctly, so only the odd count can be the reason for the refusal.
  const std::vector<Message> three{Message::user("a"), Message::assistant("b"), Message::user("c")};
  // The message prints the whole history, each entry with role, contents and metadata, so a change
  // to the text form of Message changes this expectation too.
  EXPECT_EQ(value_error([&] { builder_.format(three, std::nullopt, values_); }),
            "History must contain an even number of messages. Invalid history: [Message(role=<MessageRole.USER: "
            "'user'>, contents=['a'], metadata={}), Message(role=<MessageRole.ASSISTANT: 'assistant'>, contents=['b'], "
            "metadata={}), Message(role=<MessageRole.USER: 'user'>, contents=['c'], metadata={})]. Provide user and "
            "assistant messages in pairs and retry.");
  const std::string alternate_prefix = "History roles must alternate between user and assistant messages. Invalid history: ";
  const std::string alternate_suffix = ". Alternate user and assistant messages and retry.";
  // Each history has an even length and so passes the count check. The faults are a reversed pair,
  // a system message in the user's place, and a good first pair followed by two user messages,
  // which shows that later pairs are checked as well.
  const std::vector<std::vector<Message>> bad_pairs{
      {Message::assistant("b"), Message::user("a")},
      {Message::system("s"), Message::assistant("b")},
      {Message::user("a"), Message::assistant("b"), Message::user("c"), Message::user("d")},
  };
  for (const auto& h : bad_pairs) {
    const std::string msg = value_error([&] { builder_.format(h, std::nullopt, values_); });
    // A search limited to position 0 returns 0 only when the text begins with the prefix.
    EXPECT_EQ(msg.rfind(alternate_prefix, 0), 0u) << msg;
    EXPECT_TRUE(msg.ends_with(alternate_suffix)) << msg;
    // In the last history the first message belongs to the good pair, so finding it here shows
    // that the message is not limited to the offending pair.
    EXPECT_NE(msg.find(h.front().repr()), std::string::npos) << msg;
  }
  // Missing values are reported before the history.
  EXPECT_EQ(value_error([&] { builder_.format(three, std::nullopt, {}); }),
            "Missing required keys: {'a'}. Provide values for the missing keys and retry.");
}

TEST(PromptBuilder, ExtraKeysAreWarnedAboutOnEveryCall) {
  // A default for a name that no template uses counts as an extra key, just like an unknown value
  // passed to format.
  PromptBuilder builder({.user_template = "Hi {name}", .key_defaults = {{{"unused_default", "x"}}}});
  // Must exist before the first format call, so that the warnings of both calls are captured.
  LogCapture logs;
  const auto first = builder.format(AnyMap{{"name", "Bob"}, {"extra", 1}});
  builder.format(AnyMap{{"name", "Bob"}});
  EXPECT_EQ(summary(first), std::vector<std::string>{"user:Hi Bob"});
  // The second call passes no unknown value, but the unused default is reported again: a warning
  // is not suppressed because an earlier call gave it. Extra keys do not stop the call, and the
  // first result is rendered normally.
  EXPECT_EQ(logs.messages("PromptBuilder", qorv_core::LogLevel::warning),
            (std::vector<std::string>{"Ignoring extra keys: {'extra', 'unused_default'}",
                                      "Ignoring extra keys: {'unused_default'}"}));
}

// Extra contents belong to the user message. Without a user template there is none to carry them,
// so they vanish without an error and are not moved to the system message.
TEST(PromptBuilder, SystemOnlyBuilderDropsExtraContents) {
  PromptBuilder builder({.system_template = "S"});
  const auto messages = builder.format(std::nullopt, std::vector<MessageContent>{std::string("lost")}, {});
  EXPECT_EQ(summary(messages), std::vector<std::string>{"system:S"});
}

}  // namespace

}  // namespace QORV_UNITY_ID
