// Jinja strategy: environment choice and settings checks, sanitising, dangerous patterns,
// undeclared variables and rendering. Expected outputs were produced with the reference
// engine in the same settings.
#include <gtest/gtest.h>

#include "jinja/jinja.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/prompt_builder/format_strategy.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace fs = qorv_zavodizod::prompt_builder::format_strategy;
namespace jinja = qorv_zavodizod::jinja;
using qorv_zavodizod::exceptions::ZavodizodValueError;
using qorv_zavodizod::schema::JinjaEnvType;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::Value;
using qorv_zavodizod::utils::ValueList;

namespace {

// Parse failures during format and failures while rendering share this text; a dangerous pattern
// is reported with its own message instead.
constexpr const char* kRenderFail =
    "Failed to format the Jinja template. Check the template syntax, filters, and variables, then retry.";
constexpr const char* kKeysFail = "Failed to extract keys from the Jinja template. Check the template syntax and retry.";
// Names are in alphabetical order, exactly as the message for unsupported parameters lists them,
// so a newly supported parameter has to be inserted at its sorted place.
constexpr const char* kSupported =
    "autoescape, block_end_string, block_start_string, comment_end_string, comment_start_string, enable_async, "
    "keep_trailing_newline, line_comment_prefix, line_statement_prefix, lstrip_blocks, newline_sequence, optimized, "
    "trim_blocks, variable_end_string, variable_start_string";

// The strategy returns a list of contents. Taking the first as a string throws if the list is
// empty or the item is not text, which fails the calling test.
std::string render(const fs::JinjaFormatStrategy& s, const std::string& tpl, const AnyMap& values = {}) {
  return std::get<std::string>(s.format(tpl, values).at(0));
}

// Other exception types are not caught and fail the test. `has_cause` is written only when a
// ZavodizodValueError arrives, so callers preset it to the opposite of what they expect; otherwise
// an untouched flag could pass for a result.
template <class F>
std::string value_error(F&& f, bool* has_cause = nullptr) {
  try {
    f();
  } catch (const ZavodizodValueError& e) {
    if (has_cause) *has_cause = e.cause() != nullptr;
    return e.message().value_or("");
  }
  return "<no error>";
}

// One row: the undeclared names that the template must report, and the text it must give with
// `values`. The two are checked apart, so a row may pass values that no key asks for.
struct RenderCase {
  const char* name;
  std::string tpl;
  std::set<std::string> keys;
  AnyMap values;
  std::string rendered;
};

class RestrictedTable : public ::testing::TestWithParam<RenderCase> {};

// The default-constructed strategy is the restricted one, with single-brace variables. Keys are
// read without any values, before rendering.
TEST_P(RestrictedTable, KeysAndRendering) {
  const RenderCase& c = GetParam();
  const fs::JinjaFormatStrategy strategy;
  EXPECT_EQ(strategy.extract_keys(c.tpl), c.keys);
  EXPECT_EQ(render(strategy, c.tpl, c.values), c.rendered);
}

// Some results need a second look. round(2.5) gives 2 because halves go to the even neighbour, and
// sum(nums, 10) starts at 10, so 10 + 1 + 2 + 3 = 16. Null prints as None and strings inside a
// list keep their quotes. The pattern check looks at the template only, so a value with "import
// data" passes through as it is. Row names become test names and must be unique, with letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Jinja, RestrictedTable,
    ::testing::Values(
        RenderCase{"single_brace_variable", "Hello {name}", {"name"}, AnyMap{{"name", "Bob"}}, "Hello Bob"},
        RenderCase{"loop_variable_is_no_key", "{% for item in items %}[{item}]{% endfor %}", {"items"},
                   AnyMap{{"items", ValueList{"a", "b"}}}, "[a][b]"},
        RenderCase{"globals_are_no_keys", "{len(items)} items: {items|join(', ')}", {"items"},
                   AnyMap{{"items", ValueList{"x", "y", "z"}}}, "3 items: x, y, z"},
        RenderCase{"condition_and_filter", "{% if urgent %}URGENT: {% endif %}{task|upper}", {"task", "urgent"},
                   AnyMap{{"urgent", true}, {"task", "fix it"}}, "URGENT: FIX IT"},
        RenderCase{"assigned_name_is_no_key", "{% set greeting = 'Hi' %}{greeting}, {name}", {"name"},
                   AnyMap{{"name", "Ann"}}, "Hi, Ann"},
        RenderCase{"safe_globals", "{round(2.5)} {round(3.14159, 2)} {max(nums)} {sum(nums, 10)}", {"nums"},
                   AnyMap{{"nums", ValueList{1, 2, 3}}}, "2 3.14 3 16"},
        RenderCase{"enumerate_from_one", "{% for i, x in enumerate(xs, 1) %}{i}.{x} {% endfor %}", {"xs"},
                   AnyMap{{"xs", ValueList{"a", "b"}}}, "1.a 2.b "},
        RenderCase{"value_text_forms", "{flag} {n} {ratio} {nothing} {items}", {"flag", "items", "n", "nothing", "ratio"},
                   AnyMap{{"flag", true}, {"n", 3}, {"ratio", 0.5}, {"nothing", nullptr}, {"items", ValueList{"a", 1}}},
                   "True 3 0.5 None ['a', 1]"},
        RenderCase{"values_are_not_searched", "Note: {text}", {"text"}, AnyMap{{"text", "import data; eval(x)"}},
                   "Note: import data; eval(x)"},
        RenderCase{"unused_values_change_nothing", "Hi", {}, AnyMap{{"other", 1}}, "Hi"},
        RenderCase{"empty_template", "", {}, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JinjaFormatStrategy, EnvironmentArguments) {
  // The member and its exact text select the restricted environment; the default environment
  // keeps the engine's own double-brace variables.
  for (const fs::JinjaEnvironment& env : {fs::JinjaEnvironment(JinjaEnvType::RESTRICTED), fs::JinjaEnvironment(Value("restricted"))})
    EXPECT_EQ(render(fs::JinjaFormatStrategy(env), "Hi {name}", AnyMap{{"name", "Bob"}}), "Hi Bob");

  // Here a single brace is plain text: {name} is neither a key nor replaced, and only {{ who }}
  // counts.
  for (const fs::JinjaEnvironment& env : {fs::JinjaEnvironment(JinjaEnvType::JINJA_DEFAULT), fs::JinjaEnvironment(Value("jinja_default"))}) {
    const fs::JinjaFormatStrategy s(env);
    EXPECT_EQ(s.extract_keys("Hello {name} {{ who }}"), std::set<std::string>{"who"});
    EXPECT_EQ(render(s, "Hello {name} {{ who }}", AnyMap{{"who", "W"}}), "Hello {name} W");
    // Not sanitised: tojson is still there.
    EXPECT_EQ(render(s, "{{ x|tojson }}", AnyMap{{"x", ValueList{1}}}), "[1]");
  }

  struct Refused {
    Value value;
    const char* text;
  };
  // Matching is exact, so a capital letter or a leading blank is enough for refusal. The message
  // shows the value in its text form: a string bare, a list with quoted items, null as None.
  for (const auto& r : {Refused{Value("Restricted"), "Restricted"}, Refused{Value(" restricted"), " restricted"},
                        Refused{Value(3), "3"}, Refused{Value(ValueList{"restricted"}), "['restricted']"},
                        Refused{Value(nullptr), "None"}}) {
    EXPECT_EQ(value_error([&] { fs::JinjaFormatStrategy s(r.value); }),
              std::string("Invalid Jinja environment: ") + r.text + ". Use a supported Jinja environment and retry.");
  }
}

// The checks run in stages: unsupported names, then value types, then building the environment. An
// earlier stage hides the faults of a later one.
TEST(JinjaFormatStrategy, CustomEnvironmentChecksInOrder) {
  // Returns a callable holding its own copy of the map, so that the constructor runs inside
  // value_error, where its exception is caught.
  auto make = [](AnyMap params) { return [params] { fs::JinjaFormatStrategy s{Value(params)}; }; };

  // Three things are wrong here, but only the names are reported; the ill-typed trim_blocks is not
  // mentioned. The names come out sorted, cache_size before undefined, although they were passed
  // the other way round.
  EXPECT_EQ(value_error(make(AnyMap{{"undefined", "x"}, {"trim_blocks", "yes"}, {"cache_size", 1}})),
            std::string("Unsupported Jinja environment parameters: cache_size, undefined. Supported parameters: ") +
                kSupported + ". Remove the unsupported parameters and retry.");
  // There is no conversion to boolean: the number 1 is refused like a string, and an explicit null
  // does not count as leaving the parameter out.
  for (const Value& bad : {Value("yes"), Value(1), Value(nullptr)})
    EXPECT_EQ(value_error(make(AnyMap{{"trim_blocks", bad}})),
              "Parameter 'trim_blocks' must be a boolean. Pass a boolean value and retry.");
  // Both values have a wrong type and autoescape sorts first, yet line_statement_prefix is the one
  // named. The type checks therefore do not follow alphabetical order.
  EXPECT_EQ(value_error(make(AnyMap{{"line_statement_prefix", nullptr}, {"autoescape", 1}})),
            "Parameter 'line_statement_prefix' must be a string. Pass a string value and retry.");

  bool has_cause = false;
  // Both parameters pass the name and type checks. The variable start then equals the engine's
  // default block start, so building the environment fails and the engine's error is kept as the
  // cause. The message prints the map in the order given.
  EXPECT_EQ(value_error(make(AnyMap{{"variable_start_string", "{%"}, {"trim_blocks", true}}), &has_cause),
            "Failed to create Jinja environment with params {'variable_start_string': '{%', 'trim_blocks': True}. "
            "Check the Jinja environment parameters and retry.");
  EXPECT_TRUE(has_cause);
  // A tab is a valid string but no valid newline sequence. The message shows it escaped, as a
  // backslash and a t, not as a raw tab.
  EXPECT_EQ(value_error(make(AnyMap{{"newline_sequence", "\t"}})),
            "Failed to create Jinja environment with params {'newline_sequence': '\\t'}. Check the Jinja environment "
            "parameters and retry.");
}

TEST(JinjaFormatStrategy, CustomEnvironmentKeepsEngineDefaultsAndIsSanitised) {
  // An empty map is not the same as no argument: it selects a custom environment with the engine's
  // double-brace variables, so {name} stays literal text.
  const fs::JinjaFormatStrategy empty{Value(AnyMap{})};
  EXPECT_EQ(empty.extract_keys("Hello {name}"), std::set<std::string>{});
  EXPECT_EQ(render(empty, "Hello {name}"), "Hello {name}");
  // The globals are replaced as a whole by the safe set, while from the filters only the listed
  // ones are taken out; upper is still there.
  EXPECT_EQ(empty.jinja_env->globals(), fs::JINJA_DEFAULT_SAFE_GLOBALS());
  for (auto removed : fs::JINJA_DEFAULT_BLACKLISTED_FILTERS) EXPECT_FALSE(empty.jinja_env->filters().contains(std::string(removed)));
  EXPECT_TRUE(empty.jinja_env->filters().contains("upper"));

  // trim_blocks drops the newline right after a block tag, so the loop body is just "{{ x }}\n"
  // and two items give "1\n2\n". Variables keep their default delimiters because only the block
  // ones were changed.
  const fs::JinjaFormatStrategy trimmed{Value(AnyMap{{"trim_blocks", true}, {"block_start_string", "<%"}, {"block_end_string", "%>"}})};
  EXPECT_EQ(render(trimmed, "<% for x in xs %>\n{{ x }}\n<% endfor %>\n", AnyMap{{"xs", ValueList{1, 2}}}), "1\n2\n");

  // A removed filter fails when the path that uses it is rendered.
  const fs::JinjaFormatStrategy restricted;
  bool has_cause = false;
  EXPECT_EQ(value_error([&] { render(restricted, "{data|tojson}", AnyMap{{"data", 1}}); }, &has_cause), kRenderFail);
  EXPECT_TRUE(has_cause);
  EXPECT_EQ(render(restricted, "{% if false %}{data|tojson}{% endif %}ok", AnyMap{{"data", 1}}), "ok");
  // Names outside the safe globals are plain undeclared variables.
  EXPECT_EQ(restricted.extract_keys("{dict(a=1)} {lipsum()}"), (std::set<std::string>{"dict", "lipsum"}));
}

// A ready environment is held by pointer and is not sanitised: tojson still works on it, unlike in
// one built from a map.
TEST(JinjaFormatStrategy, ReadyEnvironmentIsSharedUnchanged) {
  auto env = std::make_shared<jinja::Environment>();
  const fs::JinjaFormatStrategy s(env);
  EXPECT_EQ(s.jinja_env, env);
  EXPECT_EQ(render(s, "{{ x|tojson }}", AnyMap{{"x", "a"}}), "\"a\"");
  // Later changes of the caller show, and the pattern check still runs.
  jinja::FilterMap filters = env->filters();
  // `filters` is a copy, so the new entry has no effect until set_filters puts the whole map back.
  // The filtered value arrives as the first argument: 'hi' becomes "hi!".
  filters["shout"] = [](jinja::CallArgs& a) { return jinja::Value(jinja::to_str(a.args.at(0)) + "!"); };
  env->set_filters(std::move(filters));
  // The strategy was created before the filter existed, so this passes only if it uses the shared
  // environment at format time and keeps no snapshot.
  EXPECT_EQ(render(s, "{{ 'hi'|shout }}"), "hi!");
  EXPECT_EQ(value_error([&] { render(s, "{{ open('x') }}"); }),
            "Template contains dangerous pattern: 'open\\\\s*\\\\('. Remove the pattern from the template and retry.");
}

TEST(JinjaFormatStrategy, DangerousPatterns) {
  const fs::JinjaFormatStrategy s;
  struct Case {
    const char* tpl;
    const char* quoted;  // the pattern as the message shows it; empty: accepted
  };
  // Matching ignores case and knows no word boundary: "reopen (" is caught by the open pattern.
  // "Evaluate(x)" passes since "eval" is followed by a letter, and "important" since no blank
  // follows "import". For the same reason "from os import" is reported by the from pattern, as
  // nothing comes after its last word. Whitespace before the bracket may be a newline, but the dot
  // in the from pattern does not cross one, so "from here\nto import" is accepted. The underscore
  // pattern needs a pair on both sides of the letters.
  const Case cases[] = {
      {"Please import the data", "'import\\\\s+'"},
      {"EVAL (x)", "'eval\\\\s*\\\\('"},
      {"Open(", "'open\\\\s*\\\\('"},
      {"reopen (", "'open\\\\s*\\\\('"},
      {"{{ x.__class__ }} and import data", "'__[a-zA-Z_]+__'"},
      {"from os import", "'from\\\\s+.*\\\\s+import'"},
      {"exec(1) compile(2)", "'exec\\\\s*\\\\('"},
      {"GetAttr ( a )", "'getattr\\\\s*\\\\('"},
      {"setattr(", "'setattr\\\\s*\\\\('"},
      {"delattr\n(", "'delattr\\\\s*\\\\('"},
      {"Evaluate(x)", ""},
      {"important", ""},
      {"from here\nto import", ""},
      {"_x_ __ab", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tpl);
    // Key listing never runs the check.
    EXPECT_NO_THROW(s.extract_keys(std::string("{% raw %}") + c.tpl + "{% endraw %}"));
    // Accepted texts go straight to the check, so a rendering problem cannot be mistaken for a
    // pattern match.
    if (*c.quoted == 0) {
      EXPECT_NO_THROW(s._check_dangerous_pattern(c.tpl));
    } else {
      // Preset to true so that the later EXPECT_FALSE proves the flag was written. A pattern error
      // starts in the strategy itself and has no engine error behind it.
      bool has_cause = true;
      EXPECT_EQ(value_error([&] { render(s, c.tpl); }, &has_cause),
                std::string("Template contains dangerous pattern: ") + c.quoted +
                    ". Remove the pattern from the template and retry.");
      EXPECT_FALSE(has_cause);
    }
  }
}

TEST(JinjaFormatStrategy, SyntaxErrorsReportTheirOperation) {
  const fs::JinjaFormatStrategy s;
  // An unclosed loop, a doubled brace and a condition without an expression. With single-brace
  // variables the second brace of {{literal}} opens a dict, where a key without a value is a
  // syntax error. Each template fails in both operations, with the text of the operation that was
  // called.
  for (const char* tpl : {"{% for x in xs %}", "{{literal}} {x}", "{% if %}"}) {
    SCOPED_TRACE(tpl);
    bool has_cause = false;
    EXPECT_EQ(value_error([&] { s.extract_keys(std::string(tpl)); }, &has_cause), kKeysFail);
    EXPECT_TRUE(has_cause);
    EXPECT_EQ(value_error([&] { render(s, tpl); }, &has_cause), kRenderFail);
    EXPECT_TRUE(has_cause);
  }
  // No template at all gives an empty key set, not an error.
  EXPECT_EQ(s.extract_keys(std::nullopt), std::set<std::string>{});
}

}  // namespace

}  // namespace QORV_UNITY_ID
