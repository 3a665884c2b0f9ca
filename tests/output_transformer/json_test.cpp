/*
 * Checks when `JSONOutputTransformer` turns a text item into a structured one and when it leaves
 * it alone. The candidate runs from the first opening brace to the last closing brace. If it
 * parses as an object, the item is replaced in place; if not, one warning is logged and the full
 * text stays. Text without such a span is left alone silently, and events are not changed.
 * `parse_json_object` is also called directly for non-finite numbers and deep nesting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/output_transformer.hpp"
#include "qorv_zavodizod/schema/events.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace qorv_zavodizod;
using output_transformer::JSONOutputTransformer;
using schema::LMOutput;

constexpr std::string_view WARNING = "Failed to parse JSON string from LM output. Fallback to original output.";

struct Case {
  std::string text;
  // JSON text of the structured object, or empty when the item must stay text.
  std::string structured;
  // Separates the two ways an item can stay text: false when there was no candidate to parse, true
  // when parsing one failed.
  bool warns;
};

TEST(JSONOutput, TextItems) {
  // In the case with two objects, the span covers both and the word between them, so parsing fails
  // although each is valid alone; a stray closing brace stretches the span in the same way. For a
  // repeated key the last value wins, giving 2. A raw line break inside a string, lowercase nan,
  // NaN as a key and a trailing comma are all refused.
  const std::vector<Case> cases = {
      {"Here is the answer: {\"name\": \"x\"}", R"({"name":"x"})", false},
      {"no braces at all", "", false},
      {"} before {", "", false},
      {"{\"a\": 1} and {\"b\": 2}", "", true},
      {"{\"a\": {\"b\": [1, {\"c\": null}]}, \"d\": true} trailing", R"({"a":{"b":[1,{"c":null}]},"d":true})", false},
      {"{\"a\": \"line\nbreak\"}", "", true},
      {"{\"a\": 1, \"a\": 2}", R"({"a":2})", false},
      {"{\"a\": 1} then a stray }", "", true},
      {"{\"s\": \"NaN in a string\"}", R"({"s":"NaN in a string"})", false},
      {"{NaN: 1}", "", true},
      {"{\"a\": nan}", "", true},
      {"{\"a\": 1,}", "", true},
  };
  for (const auto& c : cases) {
    // A new capture for each case, opened before the transform, keeps the warning counts of the
    // cases apart.
    qorv_core::testing::LogCapture capture;
    LMOutput output;
    output.add_text(c.text);
    JSONOutputTransformer transformer;
    EXPECT_EQ(&transformer.transform(output), &output);
    ASSERT_EQ(output.outputs.size(), 1u);
    const auto warnings = capture.messages("JSONOutputTransformer", qorv_core::LogLevel::warning);
    EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.text;
    if (c.warns) EXPECT_EQ(warnings.at(0), WARNING);
    if (c.structured.empty()) {
      EXPECT_EQ(output.outputs[0].type, "text") << c.text;
      // The fallback keeps the complete text, including anything outside the braces.
      EXPECT_EQ(std::get<std::string>(output.outputs[0].output), c.text);
    } else {
      ASSERT_EQ(output.outputs[0].type, "structured") << c.text;
      EXPECT_EQ(boost::json::serialize(std::get<utils::AnyMap>(output.outputs[0].output).to_json()), c.structured)
          << c.text;
    }
  }
}

TEST(JSONOutput, NumbersKeepTheirDigitsAndKind) {
  LMOutput output;
  // The first number is 2^63, one more than a signed 64-bit integer can hold, and the second still
  // fits below 2^64. Both must arrive as unsigned integers, since a double has 53 bits of
  // precision and would round the second.
  output.add_text(R"({"id": 9223372036854775808, "n": 12345678901234567890, "small": 7, "x": 0.11532749980688095})");
  JSONOutputTransformer transformer;
  transformer.transform(output);
  ASSERT_EQ(output.outputs.at(0).type, "structured");
  const auto& map = std::get<utils::AnyMap>(output.outputs[0].output);
  ASSERT_TRUE(map.at("id").is_uint());
  EXPECT_EQ(map.at("id").as_uint(), 9223372036854775808ULL);
  EXPECT_EQ(map.at("n").as_uint(), 12345678901234567890ULL);
  EXPECT_EQ(map.at("small"), utils::Value(7));
  // Compared exactly, without a tolerance, so the decimal text has to parse to the very double the
  // C++ literal gives.
  EXPECT_EQ(map.at("x").as_double(), 0.11532749980688095);
  EXPECT_EQ(map.at("id").repr(), "9223372036854775808");
  EXPECT_EQ(boost::json::serialize(map.to_json().at("n")), "12345678901234567890");
}

TEST(JSONOutput, NonFiniteNumbersAndDepth) {
  // NaN and Infinity are not standard JSON, but the parser takes them as values, also inside
  // arrays and with a minus sign.
  auto parsed = JSONOutputTransformer::parse_json_object(R"({"a": NaN, "b": [Infinity, -Infinity]})");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(std::isnan(parsed->at("a").as_double()));
  EXPECT_EQ(parsed->at("b").as_array()[0].as_double(), HUGE_VAL);
  EXPECT_EQ(parsed->at("b").as_array()[1].as_double(), -HUGE_VAL);

  // A string spelling the internal marker stays a string; next to real tokens it is refused.
  const std::string forged = R"("\u0000qorv-nonfinite:NaN")";
  parsed = JSONOutputTransformer::parse_json_object("{\"s\": " + forged + "}");
  ASSERT_TRUE(parsed);
  // The length is given because the text starts with a NUL, which would end a plain C string at
  // once: one NUL plus 18 characters makes 19.
  EXPECT_EQ(parsed->at("s").as_string(), std::string_view("\0qorv-nonfinite:NaN", 19));
  EXPECT_FALSE(JSONOutputTransformer::parse_json_object("{\"s\": " + forged + ", \"n\": NaN}"));

  // Puts `depth` nested arrays inside an object, so a depth of 2 gives `{"a": [[]]}`.
  const auto nested = [](std::size_t depth) {
    return "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(JSONOutputTransformer::parse_json_object(nested(100)));
  // Text that is too deeply nested gives an empty result instead of an exception or an exhausted
  // stack. The test fixes only that the limit lies between 100 and 100000.
  EXPECT_FALSE(JSONOutputTransformer::parse_json_object(nested(100000)));
}

TEST(JSONOutput, OnlyTextItemsChangeAndEventsPass) {
  LMOutput output;
  schema::Thinking thinking;
  // The thinking item, and the "{}" inside the structured one below, look like JSON on purpose:
  // items are picked by their type, not by their content.
  thinking.thinking = "{\"x\": 1}";
  output.add_thinking(thinking);
  output.add_text(std::string("{\"a\": 1}"));
  output.add_structured(utils::AnyMap{{"k", std::string("{}")}});
  output.add_text(std::string("{\"b\": 2}"));
  JSONOutputTransformer transformer;
  transformer.transform(output);
  ASSERT_EQ(output.outputs.size(), 4u);
  EXPECT_EQ(output.outputs[0].type, "thinking");
  EXPECT_EQ(output.outputs[1].type, "structured");
  EXPECT_EQ(output.outputs[2].output, schema::LMOutputData(utils::AnyMap{{"k", std::string("{}")}}));
  EXPECT_EQ(output.outputs[3].type, "structured");

  // The event carries text that would parse, yet it must come out as the same single event with
  // its value still a string.
  const qorv_core::Event event = schema::ResponseEvent::content("r", "{\"a\": 1}");
  const auto events = transformer.transform_event(event);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value, event.value);
  EXPECT_EQ(events[0].type, "response");
}

}  // namespace

}  // namespace QORV_UNITY_ID
