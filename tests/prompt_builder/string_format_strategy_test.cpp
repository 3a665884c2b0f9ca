// Brace templates: key scan, rendering and the one rendering error; the rendering sequence
// shared by every strategy.
#include <gtest/gtest.h>

#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/prompt_builder/format_strategy.hpp"
#include "qorv_zavodizod/schema/attachment.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace fs = qorv_zavodizod::prompt_builder::format_strategy;
namespace schema = qorv_zavodizod::schema;
using qorv_zavodizod::exceptions::ZavodizodNotImplementedError;
using qorv_zavodizod::exceptions::ZavodizodValueError;
using qorv_zavodizod::utils::AnyMap;

namespace {

constexpr const char* kFail =
    "Failed to format the string template. Check that all template placeholders have values, then retry.";

struct BraceCase {
  const char* name;
  std::string tpl;
  std::set<std::string> keys;
  AnyMap values;
  // Expected text; empty optional means the rendering fails.
  std::optional<std::string> rendered;
};

class BraceTable : public ::testing::TestWithParam<BraceCase> {};

TEST_P(BraceTable, KeysAndRendering) {
  const BraceCase& c = GetParam();
  fs::StringFormatStrategy strategy(fs::KeyDefaults{{"unused_default", "D"}});
  EXPECT_EQ(strategy.extract_keys(c.tpl), c.keys);
  if (c.rendered) {
    EXPECT_EQ(strategy._render_template(c.tpl, c.values), *c.rendered);
  } else {
    try {
      strategy._render_template(c.tpl, c.values);
      ADD_FAILURE() << "rendered without error";
    } catch (const ZavodizodValueError& e) {
      EXPECT_EQ(e.message(), kFail);
      EXPECT_EQ(e.code(), "QORV-INF-VALIDATION");
      EXPECT_TRUE(e.cause() != nullptr);
      EXPECT_TRUE(e.debug_info().find("error_type") != nullptr);
    }
  }
}

const AnyMap kBob{{"name", "Bob"}};

INSTANTIATE_TEST_SUITE_P(
    Brace, BraceTable,
    ::testing::Values(
        BraceCase{"simple", "Hello {name}", {"name"}, kBob, "Hello Bob"},
        BraceCase{"doubled_braces", "Use {{json}} for {name}", {"name"}, kBob, "Use {json} for Bob"},
        BraceCase{"repeated_key", "{name}{name}", {"name"}, kBob, "BobBob"},
        BraceCase{"value_with_braces", "<{name}>", {"name"}, AnyMap{{"name", "{x} }{"}}, "<{x} }{>"},
        BraceCase{"blanks_are_part_of_key", "{ name }", {" name "}, kBob, std::nullopt},
        BraceCase{"blank_key_with_value", "{ name }", {" name "}, AnyMap{{" name ", "B"}}, "B"},
        BraceCase{"empty_key", "{}", {""}, AnyMap{{"", "x"}}, std::nullopt},
        BraceCase{"positional_key", "{0}", {"0"}, AnyMap{{"0", "x"}}, std::nullopt},
        BraceCase{"format_spec_alone", "{a:>5}", {"a:>5"}, AnyMap{{"a:>5", "x"}, {"a", "y"}}, std::nullopt},
        BraceCase{"attribute_alone", "{a.b}", {"a.b"}, AnyMap{{"a.b", "x"}, {"a", "y"}}, std::nullopt},
        BraceCase{"conversion_alone", "{a!r}", {"a!r"}, AnyMap{{"a!r", "x"}, {"a", "y"}}, std::nullopt},
        BraceCase{"format_spec_with_bare_key", "{a}|{a:>5}", {"a", "a:>5"}, AnyMap{{"a:>5", "x"}, {"a", "y"}},
                  "y|x"},
        BraceCase{"tripled_braces", "{{{name}}}", {}, kBob, std::nullopt},
        BraceCase{"tripled_braces_with_key", "{name} {{{name}}}", {"name"}, kBob, "Bob {Bob}"},
        BraceCase{"stray_open", "a { b", {}, {}, std::nullopt},
        BraceCase{"stray_close", "a } b", {}, {}, std::nullopt},
        BraceCase{"placeholder_across_line_feed", "{na\nme}", {}, AnyMap{{"na\nme", "x"}}, std::nullopt},
        BraceCase{"carriage_return_is_ordinary", "{a\rb}", {"a\rb"}, AnyMap{{"a\rb", "x"}}, "x"},
        BraceCase{"no_braces", "plain text", {}, kBob, "plain text"},
        BraceCase{"empty_template", "", {}, {}, ""},
        BraceCase{"adjacent_keys", "{a}{b}", {"a", "b"}, AnyMap{{"a", "1"}, {"b", "2"}}, "12"},
        BraceCase{"open_brace_inside_key", "{a{b}", {"a{b"}, AnyMap{{"a{b", "x"}}, std::nullopt},
        BraceCase{"brace_next_to_brace", "{a}}", {}, AnyMap{{"a", "x"}}, std::nullopt},
        BraceCase{"missing_value", "Hi {name}", {"name"}, {}, std::nullopt},
        BraceCase{"non_string_values", "{n} {f} {b} {z} {l}", {"n", "f", "b", "z", "l"},
                  AnyMap{{"n", 3}, {"f", 1.0}, {"b", true}, {"z", nullptr},
                         {"l", qorv_zavodizod::utils::ValueList{"a", 1}}},
                  "3 1.0 True None ['a', 1]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StringFormatStrategy, KeyDefaultsFillGapsAndValuesWin) {
  fs::StringFormatStrategy strategy(fs::KeyDefaults{{"name", "Ann"}});
  EXPECT_EQ(std::get<std::string>(strategy.format("Hello {name}").at(0)), "Hello Ann");
  EXPECT_EQ(std::get<std::string>(strategy.format("Hello {name}", kBob).at(0)), "Hello Bob");
  // Without the merge of format, the render still falls back to the defaults.
  EXPECT_EQ(strategy._render_template("Hello {name}", {}), "Hello Ann");
  EXPECT_EQ(strategy.extract_keys(std::nullopt), std::set<std::string>{});
}

TEST(FormatStrategyContract, ExtraContentsFollowTheTextInOrderAndAreNotShared) {
  fs::StringFormatStrategy strategy;
  auto attachment = schema::Attachment::from_bytes("abc", "a.txt");
  std::vector<schema::MessageContent> extra{attachment, std::string("tail")};
  auto result = strategy.format("Hi {name}", AnyMap{{"name", "Bob"}, {"unused", "x"}}, extra);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(std::get<std::string>(result[0]), "Hi Bob");
  EXPECT_EQ(std::get<schema::AttachmentPtr>(result[1]), attachment);
  EXPECT_EQ(std::get<std::string>(result[2]), "tail");
  result.push_back(std::string("more"));
  EXPECT_EQ(extra.size(), 2u);

  EXPECT_EQ(strategy.format("x", std::nullopt, std::vector<schema::MessageContent>{}).size(), 1u);
  EXPECT_EQ(strategy.format("x").size(), 1u);
}

// A strategy that reaches the base bodies.
class BaseBodies : public fs::BasePromptFormattingStrategy {
 public:
  std::string _render_template(const std::string& t, const AnyMap& v) const override {
    return BasePromptFormattingStrategy::_render_template(t, v);
  }
  std::set<std::string> extract_keys(const std::optional<std::string>& t) const override {
    return BasePromptFormattingStrategy::extract_keys(t);
  }
};

TEST(FormatStrategyContract, BaseBodiesRaiseNotImplemented) {
  BaseBodies s;
  EXPECT_THROW(s.extract_keys("x"), ZavodizodNotImplementedError);
  try {
    s.format("x");
    FAIL();
  } catch (const ZavodizodNotImplementedError& e) {
    EXPECT_EQ(e.message(), "This functionality is not implemented. Override it in a subclass.");
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
