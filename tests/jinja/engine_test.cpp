// Engine behaviour outside the reference corpus: hard limits, settings refusals, error details,
// replaceable maps and host values.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "jinja/jinja.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace jinja = qorv_zavodizod::jinja;
namespace json = boost::json;

namespace {

// Compiles and renders in one call, so an EXPECT_THROW around it accepts an error from either
// stage. Tests that care about the stage call parse or from_string themselves.
std::string render(const jinja::Environment& env, const std::string& source, const json::object& ctx = {}) {
  return env.from_string(source).render(ctx);
}

// Variables are written with single braces here while block tags keep their default form, so "{"
// is also the first character of "{%" and the longer delimiter has to win. The globals map is
// replaced as a whole, which means a name absent from safe_builtin_globals() is undefined in this
// environment.
jinja::Environment sanitised_env() {
  jinja::Settings s;
  s.variable_start_string = "{";
  s.variable_end_string = "}";
  jinja::Environment env(s);
  env.set_globals(std::make_shared<const jinja::GlobalMap>(jinja::safe_builtin_globals()));
  return env;
}

// The name becomes part of the gtest test name, so it must be unique within the table and use only
// letters, digits and underscores.
struct LimitCase {
  const char* name;
  const char* source;
};

// Every template here would run for minutes or allocate gigabytes without the limits.
const LimitCase kLimitCases[] = {
    {"billion_iterations", "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}"},
    {"range_length", "{{ range(1000000000)|length }}"},
    {"range_length_negative_step", "{{ range(0, -1000000000, -1)|length }}"},
    {"string_repetition", "{{ 'x' * 1000000000 }}"},
    {"string_repetition_reversed", "{{ (1000000000 * 'ab')|length }}"},
    {"list_repetition", "{{ ([1, 2] * 1000000000)|length }}"},
    {"string_doubling", "{% set ns = namespace(s='x') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}"},
    {"string_doubling_plus", "{% set ns = namespace(s='x') %}{% for i in range(40) %}{% set ns.s = ns.s + ns.s %}{% endfor %}"},
    {"replace_growth", "{% set ns = namespace(s='xx') %}{% for i in range(40) %}{% set ns.s = ns.s.replace('x', 'xx') %}{% endfor %}"},
    {"join_growth", "{% set ns = namespace(l=['x']) %}{% for i in range(40) %}{% set ns.l = [ns.l|join, ns.l|join] %}{% endfor %}"},
    {"output_size", "{% for i in range(100000) %}{{ 'y' * 1000 }}{% endfor %}"},
    {"macro_recursion", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}"},
    {"recursive_loop", "{% set ns = namespace(t=[]) %}{% for i in range(200) %}{% set ns.t = [ns.t] %}{% endfor %}"
                       "{% for x in ns.t recursive %}{{ loop(x) }}{% endfor %}"},
    {"deep_nesting", "{% set ns = namespace(x=[]) %}{% for i in range(100000) %}{% set ns.x = [ns.x] %}{% endfor %}{{ ns.x }}"},
    {"namespace_chain_print", "{% set ns = namespace(h=none) %}{% for i in range(100000) %}{% set ns.h = namespace(n=ns.h) %}{% endfor %}{{ ns.h }}"},
    {"integer_overflow", "{{ 2 ** 64 }}"},
    {"integer_overflow_mul", "{{ 9223372036854775807 * 2 }}"},
    {"center_width", "{{ 'x'|center(1000000000) }}"},
    {"indent_growth", "{% set ns = namespace(s='a\nb') %}{% for i in range(40) %}{% set ns.s = (ns.s ~ '\n' ~ ns.s)|indent(8) %}{% endfor %}"},
};

class Limits : public ::testing::TestWithParam<LimitCase> {};

// Each source runs with the default limits. There is no timer here: a limit that stopped working
// would show up as a hanging run or exhausted memory, not as a neat assertion failure.
TEST_P(Limits, FailFastWithLimitError) {
  jinja::Environment env;
  EXPECT_THROW(render(env, GetParam().source), jinja::LimitError);
  // The sanitised globals (plain range and friends) are bounded the same way.
  std::string restricted = GetParam().source;
  // Rewrites the source for the single-brace environment: "{{ range(1000000000)|length }}" becomes
  // "{ range(1000000000)|length }". The search restarts from the beginning after each replacement
  // and still ends, because every replacement shortens the text by one character. A new case must
  // not contain doubled braces for another purpose, such as nested dict literals, since they would
  // be collapsed too.
  for (std::size_t p; (p = restricted.find("{{")) != std::string::npos;) restricted.replace(p, 2, "{");
  for (std::size_t p; (p = restricted.find("}}")) != std::string::npos;) restricted.replace(p, 2, "}");
  // The sanitised globals have no namespace, so sources that use it would stop at the undefined
  // name before they reached a limit. They run only in the default environment.
  if (restricted.find("namespace") == std::string::npos) EXPECT_THROW(render(sanitised_env(), restricted), jinja::LimitError);
}

INSTANTIATE_TEST_SUITE_P(Engine, Limits, ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(Engine, LimitsAreConfigurable) {
  jinja::Settings s;
  s.limits.max_output = 10;
  s.limits.max_loop_iterations = 5;
  s.limits.max_range = 3;
  // The settings must be complete before this line, since the environment is built from them.
  jinja::Environment env(s);
  // The output limit is inclusive: ten characters pass, and the eleventh on the next line throws.
  EXPECT_EQ(render(env, "0123456789"), "0123456789");
  EXPECT_THROW(render(env, "0123456789A"), jinja::LimitError);
  // The result would be 12 characters against a limit of 10, although the literal itself is short.
  EXPECT_THROW(render(env, "{{ 'abc' * 4 }}"), jinja::LimitError);
  EXPECT_EQ(render(env, "{% for i in range(3) %}{{ i }}{% endfor %}"), "012");
  EXPECT_THROW(render(env, "{{ range(4)|list }}"), jinja::LimitError);
  // Neither loop is longer than 3, but the iterations of nested loops add up: 3 outer and 3 times
  // 2 inner make 9, above the limit of 5.
  EXPECT_THROW(render(env, "{% for i in [1,2,3] %}{% for j in [1,2] %}{% endfor %}{% endfor %}"), jinja::LimitError);
  // The budget belongs to one rendering, not to the template.
  auto tpl = env.from_string("{% for i in [1,2,3] %}{{ i }}{% endfor %}");
  // A counter that survived between renderings would reach 6 during the second pass and throw, as
  // the limit is 5.
  for (int n = 0; n < 3; ++n) EXPECT_EQ(tpl.render(json::object{}), "123");
}

TEST(Engine, WorkBudgetStopsRepeatedWorkOnLargeTexts) {
  jinja::Environment env;
  // The text is 8 MiB, or 8388608 characters, which is small enough to be held and processed once.
  const json::object ctx{{"s", std::string(8u << 20, 'x')}};
  std::string chain = "{{ s";
  // Two hundred passes over 8 MiB come to about 1.6 GiB of processing, while no intermediate
  // string grows beyond the original 8 MiB.
  for (int i = 0; i < 200; ++i) chain += "|upper";
  chain += "|length }}";
  // Each step alone is within the size limits; together they are not.
  for (const std::string& source :
       {chain, std::string("{% for i in range(100000) %}{{ s|length }}{% endfor %}"),
        std::string("{% for i in range(100000) %}{% if s %}{% endif %}{% endfor %}")}) {
    // The exception is caught by hand because its type is not enough: LimitError also covers
    // output size, loop count and range length. The message has to show that the work budget was
    // what ran out.
    try {
      render(env, source, ctx);
      ADD_FAILURE() << source.substr(0, 60);
    } catch (const jinja::LimitError& e) {
      EXPECT_NE(std::string(e.what()).find("work budget"), std::string::npos) << e.what();
    }
  }
  // The same text and filter pass when used once, so the budget counts accumulated work and does
  // not simply refuse large strings.
  EXPECT_EQ(render(env, "{{ s|upper|length }}", ctx), std::to_string(8u << 20));
  jinja::Settings small;
  small.limits.max_work = 100;
  EXPECT_THROW(render(jinja::Environment(small), "{{ 'x' * 200 }}"), jinja::LimitError);
  EXPECT_EQ(render(jinja::Environment(small), "{{ 'x' * 20 }}"), std::string(20, 'x'));
}

// Every call starts from default settings and changes one thing, so a refusal can be put down to
// that change alone. The check happens in the Environment constructor, before any template is
// seen.
TEST(Engine, RefusedSettings) {
  auto refused = [](auto change) {
    jinja::Settings s;
    change(s);
    EXPECT_THROW(jinja::Environment{s}, jinja::SettingsError);
  };
  // A variable tag that opens like a block tag would make the two indistinguishable. The next case
  // creates the same clash between comments and blocks.
  refused([](jinja::Settings& s) { s.variable_start_string = "{%"; });
  refused([](jinja::Settings& s) { s.comment_start_string = s.block_start_string; });
  refused([](jinja::Settings& s) { s.newline_sequence = "\n\n"; });
  refused([](jinja::Settings& s) { s.block_end_string.clear(); });
  refused([](jinja::Settings& s) { s.line_statement_prefix = ""; });
}

TEST(Engine, SyntaxErrorsCarryTheirLine) {
  jinja::Environment env;
  struct {
    const char* source;
    int line;
  } cases[] = {
      {"{% if %}", 1},
      {"a\nb\n{{ 1 + }}", 3},
      {"{% for x in y %}\n\nx", 3},
      {"{% raw %}\nno end", 1},
      {"x\n{# open", 2},
      {"{{ (((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((1))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))) }}", 1},
  };
  for (const auto& c : cases) {
    try {
      (void)env.parse(c.source);
      ADD_FAILURE() << "no syntax error for " << c.source;
    } catch (const jinja::TemplateSyntaxError& e) {
      EXPECT_EQ(e.line(), c.line) << c.source;
      EXPECT_NE(std::string(e.what()).find("line"), std::string::npos);
    }
  }
}

TEST(Engine, DeepExpressionsAreRefusedNotOverflowed) {
  jinja::Environment env;
  // The chain has no brackets, yet each "+1" can add a level to the expression tree, so a bound on
  // parentheses alone would not cover it. The filter chain below makes the same point for pipes.
  std::string chain = "{{ 1";
  for (int i = 0; i < 100000; ++i) chain += "+1";
  chain += " }}";
  EXPECT_THROW((void)env.parse(chain), jinja::TemplateSyntaxError);
  std::string filters = "{{ 'a'";
  for (int i = 0; i < 100000; ++i) filters += "|upper";
  filters += " }}";
  EXPECT_THROW((void)env.parse(filters), jinja::TemplateSyntaxError);
  // These parentheses are never closed, so the input is a syntax error in any case. What matters
  // is that the parser reports it without using up the native stack.
  std::string parens(100000, '(');
  EXPECT_THROW((void)env.parse("{{ " + parens), jinja::TemplateSyntaxError);
  std::string blocks;
  for (int i = 0; i < 10000; ++i) blocks += "{% if true %}";
  EXPECT_THROW((void)env.parse(blocks), jinja::TemplateSyntaxError);
  // A long flat template is fine.
  std::string flat;
  for (int i = 0; i < 10000; ++i) flat += "{{ 1 }}";
  // This has as many tags as the refused if blocks above, 10000, but they are siblings. The bound
  // is on nesting, not on template length.
  EXPECT_EQ(render(env, flat), std::string(10000, '1'));
}

TEST(Engine, RecursionThroughDeepBodiesFailsCleanly) {
  // Each call nests many statements and a deep expression; the interpreter's own depth bound
  // must stop it before the native stack runs out.
  std::string body;
  // Ninety levels must still be accepted by the parser, because the test expects a LimitError from
  // rendering and not a TemplateSyntaxError. The macro calls itself from the innermost level and
  // has no end condition, so every call adds all these levels to the interpreter's depth again.
  for (int i = 0; i < 90; ++i) body += "{% if true %}";
  body += "{{ f(n + 1) ~ ((((((((((((((((((((1)))))))))))))))))))) }}";
  for (int i = 0; i < 90; ++i) body += "{% endif %}";
  jinja::Environment env;
  EXPECT_THROW(render(env, "{% macro f(n) %}" + body + "{% endmacro %}{{ f(0) }}"), jinja::LimitError);
}

TEST(Engine, ErrorsShareOneBase) {
  jinja::Environment env = jinja::chat_template_environment();
  const char* failing[] = {"{{ raise_exception('bad role') }}", "{{ x.y }}", "{{ ''.__class__() }}", "{{ 1 / 0 }}",
                           "{% include 'x' %}", "{{ range(10**9) }}"};
  // Catching BaseError and then testing for TemplateError checks both promises to callers: either
  // type can be used to catch a template failure. An exception outside BaseError would leave the
  // loop and fail the test.
  for (const char* source : failing) {
    try {
      render(env, source);
      ADD_FAILURE() << source;
    } catch (const qorv_core::BaseError& e) {
      EXPECT_TRUE(dynamic_cast<const jinja::TemplateError*>(&e)) << source;
    }
  }
  try {
    render(env, "{{ raise_exception('Conversation roles must alternate') }}");
  } catch (const jinja::TemplateRaisedError& e) {
    // The template's own message must arrive unchanged, with no prefix or line number added, so
    // the whole string is compared.
    EXPECT_STREQ(e.what(), "Conversation roles must alternate");
  }
  jinja::Settings strict;
  strict.undefined = jinja::UndefinedBehavior::Strict;
  try {
    render(jinja::Environment(strict), "{{ user_name }}");
    ADD_FAILURE();
  } catch (const jinja::UndefinedError& e) {
    EXPECT_NE(std::string(e.what()).find("'user_name' is undefined"), std::string::npos);
  }
}

TEST(Engine, FilterMapIsReplaceable) {
  jinja::Environment env;
  auto before = env.from_string("{{ 'a'|upper }}");
  // This is a copy, so the edits below do not reach the environment until set_filters is called.
  jinja::FilterMap filters = env.filters();
  filters.erase("upper");
  // The value left of the pipe arrives as the first positional argument.
  filters["shout"] = [](jinja::CallArgs& a) -> jinja::Value { return a.args.at(0).as_string() + "!"; };
  env.set_filters(std::move(filters));
  EXPECT_EQ(before.render(json::object{}), "A");  // bound to the maps it was compiled with
  EXPECT_THROW(render(env, "{{ 'a'|upper }}"), jinja::TemplateRuntimeError);
  // An unknown filter is an error only when it is executed. The dead branch still compiles and
  // renders, so the lookup failure must not be moved to parse time.
  EXPECT_EQ(render(env, "{% if false %}{{ 'a'|upper }}{% endif %}ok"), "ok");
  EXPECT_EQ(render(env, "{{ 'hi'|shout }}"), "hi!");
}

TEST(Engine, GlobalsMapIsSharedAndExcludedFromKeys) {
  auto shared = std::make_shared<const jinja::GlobalMap>(jinja::safe_builtin_globals());
  jinja::Environment a, b;
  a.set_globals(shared);
  b.set_globals(shared);
  // Comparing pointers shows that both environments hold the same map and that set_globals did not
  // copy it.
  EXPECT_EQ(a.globals().get(), b.globals().get());
  // Halves round to the even neighbour and the result prints as an integer: 2.5 gives 2 and -0.5
  // gives 0 without a minus sign. With the length 2 in front, the output is "2 20".
  EXPECT_EQ(render(a, "{{ len(x) }} {{ round(2.5) }}{{ round(-0.5) }}", {{"x", json::array{1, 2}}}), "2 20");
  EXPECT_EQ(render(a, "[{{ dict }}][{{ namespace }}]"), "[][]");  // replaced, not merged
  // A missing argument, and a wrongly typed one on the next line, must surface as template errors
  // and not as some other C++ exception.
  EXPECT_THROW(render(a, "{{ abs() }}"), jinja::TemplateRuntimeError);
  EXPECT_THROW(render(a, "{{ ' x '.strip(1) }}"), jinja::TemplateRuntimeError);
  // len and range are left out because the globals map supplies them. dict is reported because
  // this replaced map lacks it, so the caller would have to provide it.
  auto keys = a.undeclared_variables(*a.parse("{{ len(items) }}{{ range(n) }}{{ dict }}"));
  EXPECT_EQ(keys, (std::set<std::string>{"dict", "items", "n"}));
}

TEST(Engine, HostValuesAndRepeatedRendering) {
  jinja::Environment env;
  auto tpl = env.from_string("{{ greet(name) }}|{{ score }}|{{ tags|join(',') }}");
  std::map<std::string, jinja::Value> ctx{
      {"greet", jinja::Value::function("greet", [](jinja::CallArgs& a) -> jinja::Value {
         return "hi " + a.args.at(0).as_string();
       })},
      {"name", "Ann"},
      {"score", 0.1 + 0.2},
      {"tags", jinja::Value::list({"a", "b"})},
  };
  EXPECT_EQ(tpl.render(ctx), "hi Ann|0.30000000000000004|a,b");
  // The template is compiled once and reads the context at each rendering, so the new name appears
  // while the other values stay as they were.
  ctx["name"] = "Bo";
  EXPECT_EQ(tpl.render(ctx), "hi Bo|0.30000000000000004|a,b");
}

TEST(Engine, FloatAndStringTextForms) {
  // The text is the shortest that reads back as the same double, and whole numbers keep ".0". The
  // table covers both sides of the switch to exponents: 1e-4 stays positional while 1.5e-7 does
  // not, and 1e16 already uses an exponent, written with a sign and at least two digits.
  struct {
    double value;
    const char* text;
  } floats[] = {{0.0, "0.0"}, {-0.0, "-0.0"}, {1e16, "1e+16"}, {123456789012345.6, "123456789012345.6"},
                {1e-4, "0.0001"}, {1.5e-7, "1.5e-07"}, {2.5e300, "2.5e+300"}, {1.0 / 3, "0.3333333333333333"}};
  for (const auto& f : floats) EXPECT_EQ(jinja::float_repr(f.value), f.text);
  // Double quotes are chosen only when the text has a single quote and no double one. With both
  // present, as on the next line, single quotes are used and the inner one is escaped.
  EXPECT_EQ(jinja::string_repr("a'b"), "\"a'b\"");
  EXPECT_EQ(jinja::string_repr("a'b\""), "'a\\'b\"'");
  // Escapes name code points, not bytes: the pair c2 a0 is U+00A0 and becomes \xa0. The pair c3 a9
  // is a printable letter and stays as UTF-8.
  EXPECT_EQ(jinja::string_repr("\x01\x7f\xc2\xa0\xc3\xa9"), "'\\x01\\x7f\\xa0\xc3\xa9'");
}

}  // namespace

}  // namespace QORV_UNITY_ID
