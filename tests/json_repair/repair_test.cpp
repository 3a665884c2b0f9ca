/*
 * Checks that repair_json turns damaged JSON, such as model replies with prose, code fences or
 * cut-off ends, into the value it evidently held. A table of inputs is compared with expected
 * values read by the strict Boost.JSON parser, and well-formed documents must give the same result
 * from both parsers. The remaining tests cover what such a table cannot express: non-finite
 * numbers, the depth bound and awkward input that could stall a parser. Malformed text is repaired
 * without an error, whereas nesting beyond the bound throws JsonRepairError.
 */
#include "json_repair/repair.hpp"

#include <cmath>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace json = boost::json;
using qorv_zavodizod::json_repair::JsonRepairError;
using qorv_zavodizod::json_repair::RepairOptions;
using qorv_zavodizod::json_repair::repair_json;

namespace {

struct RepairCase {
  const char* name;
  std::string input;
  const char* expected;  // JSON text of the expected value
};

class RepairTable : public ::testing::TestWithParam<RepairCase> {};

// Values are compared, not text, so spacing and key order do not count. The kind of number does:
// an integer 1000 would not equal the expected 1000.0. The expected text goes through the strict
// parser, so a mistake in it throws.
TEST_P(RepairTable, Repairs) {
  const auto& c = GetParam();
  EXPECT_EQ(repair_json(c.input), json::parse(c.expected)) << "input: " << c.input
                                                            << "\ngot: " << json::serialize(repair_json(c.input));
}

// Some rows fix choices that are easy to change by accident. The first complete value wins and
// later ones are dropped. A wrong closer still ends the open array, so "[1, 2}" gives [1,2]. A
// quote followed by more text, as in 'it's fine', belongs to the string. A key without a value
// gets null. Prose without JSON, like empty input, gives an empty string and no error. The number
// 12345678901234567890 is above the signed 64-bit maximum and must stay an unsigned integer, not
// become a double.
const RepairCase kRepairCases[] = {
    {"code_fence_with_language", "```json\n{\"a\": 1}\n```", R"({"a":1})"},
    {"code_fence_without_language", "Here you go:\n```\n[1, 2]\n```\nAnything else?", "[1,2]"},
    {"code_fence_unclosed", "```json\n{\"a\": [1, 2", R"({"a":[1,2]})"},
    {"leading_prose", "Sure! The result is {\"ok\": true}", R"({"ok":true})"},
    {"trailing_prose", "{\"ok\": true} Let me know if you need more.", R"({"ok":true})"},
    {"trailing_comma_object", R"({"a": 1, "b": 2,})", R"({"a":1,"b":2})"},
    {"trailing_comma_array", "[1, 2, 3,]", "[1,2,3]"},
    {"repeated_commas", "[1,, 2]", "[1,2]"},
    {"missing_comma", R"({"a": 1 "b": 2})", R"({"a":1,"b":2})"},
    {"single_quotes", R"({'name': 'Ada', 'tags': ['x', 'y']})", R"({"name":"Ada","tags":["x","y"]})"},
    {"single_quote_with_apostrophe", R"({'text': 'it's fine'})", R"({"text":"it's fine"})"},
    {"inner_unescaped_quotes", R"({"q": "he said "hi" loudly"})", R"({"q":"he said \"hi\" loudly"})"},
    {"unquoted_keys", R"({name: "Ada", age: 36})", R"({"name":"Ada","age":36})"},
    {"unquoted_value_word", R"({"colour": red})", R"({"colour":"red"})"},
    {"missing_closing_brace", R"({"a": {"b": 1})", R"({"a":{"b":1}})"},
    {"missing_all_closers", R"({"a": [1, {"b": 2)", R"({"a":[1,{"b":2}]})"},
    {"missing_closing_quote", R"({"a": "unterminated)", R"({"a":"unterminated"})"},
    {"second_value_ignored", R"({"a": "text"})" "\n" R"({"b": "cut)", R"({"a":"text"})"},
    {"mismatched_closer", R"({"a": [1, 2})", R"({"a":[1,2]})"},
    {"python_literals", "{\"t\": True, \"f\": False, \"n\": None}", R"({"t":true,"f":false,"n":null})"},
    {"missing_value", R"({"a": , "b": 1})", R"({"a":null,"b":1})"},
    {"key_without_value_at_end", R"({"a": 1, "b")", R"({"a":1,"b":null})"},
    {"escapes", R"({'s': 'line\nnext \u00e9 \ud83d\ude00 \'q\''})", R"({"s":"line\nnext é 😀 'q'"})"},
    {"numbers", "[+1, -2.5, 1e3, .5, 5., 12345678901234567890]", "[1,-2.5,1000.0,0.5,5.0,12345678901234567890]"},
    {"date_like_word", "[2024-01-02]", R"(["2024-01-02"])"},
    {"lone_scalar_literal", "True", "true"},
    {"lone_single_quoted_string", "'abc'", R"("abc")"},
    {"prose_only", "I cannot answer that.", R"("")"},
    {"empty", "", R"("")"},
    {"only_open_brace", "{", "{}"},
    {"nested_fence_prose", "Result:\n```json\n{'items': [{'id': 1,}, {'id': 2}],}\n```", R"({"items":[{"id":1},{"id":2}]})"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RepairTable, ::testing::ValuesIn(kRepairCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonRepair, WellFormedJsonComesBackAsTheStrictParserReadsIt) {
  // The two long integers are the unsigned 64-bit maximum and the signed 64-bit minimum, where a
  // detour through double would lose digits.
  const char* docs[] = {
      R"({"a": [1, 2.5, -3e-2, true, false, null], "b": {"c": "d\u00e9\n"}, "": {}})",
      R"(["x", {"y": []}, 18446744073709551615, -9223372036854775808])",
      R"("just a string")",
      "0",
      "null",
      R"({"z": 1, "a": 2, "m": 3})",
  };
  for (const char* doc : docs) {
    json::value expected = json::parse(doc);
    json::value got = repair_json(doc);
    EXPECT_EQ(got, expected) << doc;
    // Equality of Boost.JSON objects ignores key order, so only the serialised text shows that z,
    // a, m was not reordered.
    EXPECT_EQ(json::serialize(got), json::serialize(expected)) << doc;  // key order and number kinds too
  }
}

// These literals are not standard JSON, so the table above cannot state them as expected text. NaN
// also never equals itself and needs isnan.
TEST(JsonRepair, NonFiniteLiteralsBecomeNonFiniteDoubles) {
  json::value v = repair_json("[NaN, Infinity, -Infinity]");
  ASSERT_TRUE(v.is_array());
  ASSERT_EQ(v.as_array().size(), 3u);
  EXPECT_TRUE(std::isnan(v.as_array()[0].as_double()));
  EXPECT_EQ(v.as_array()[1].as_double(), INFINITY);
  EXPECT_EQ(v.as_array()[2].as_double(), -INFINITY);
}

TEST(JsonRepair, DepthIsBounded) {
  RepairOptions options;
  options.max_depth = 64;
  // Malformed (unclosed) and well-formed deep input are both refused past the bound.
  EXPECT_THROW(repair_json(std::string(100, '['), options), JsonRepairError);
  EXPECT_THROW(repair_json(std::string(100, '[') + std::string(100, ']'), options), JsonRepairError);
  // With default options there must be a bound too, reached before the recursion can exhaust the
  // native stack.
  EXPECT_THROW(repair_json(std::string(100000, '{'), {}), JsonRepairError);
  // At the bound itself the input is read.
  json::value v = repair_json(std::string(64, '['), options);
  EXPECT_TRUE(v.is_array());
}

TEST(JsonRepair, HostileInputTerminates) {
  // Inputs where no rule consumes the next character must still make progress.
  const std::string inputs[] = {
      std::string(50000, ':'),       "{" + std::string(50000, ':'), "[" + std::string(50000, '}'),
      "{" + std::string(50000, '"'), "[" + std::string(50000, '\''), std::string(400, '{') + "}",
      "{\"a\\",                      "['\\u12",                     "{'a': '\\ud800'}",
  };
  for (const auto& in : inputs) {
    // Only a normal return is required, because the repaired value of such input is not fixed
    // here. Just the first 20 characters are printed, as some inputs are 50000 long.
    EXPECT_NO_THROW((void)repair_json(in)) << in.substr(0, 20);
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
