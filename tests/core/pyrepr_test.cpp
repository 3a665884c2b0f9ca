/*
 * Compares Python-style representations and JSON dumps with fixed expected texts, covering
 * strings, bytes, floats, JSON values, containers and enum members. Most tests are tables whose
 * rows go through one formatting function. Random doubles are checked the other way round, by
 * parsing the text back and comparing bits. The JSON dump tests share the value types but follow
 * JSON's own rules for quotes, null and escapes, with options for indentation, key order and
 * non-ASCII text.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "qorv_core/json_dumps.hpp"
#include "qorv_core/pyrepr.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace py = qorv_core::pyrepr;
namespace json = boost::json;

namespace {

// Both sides are std::string and not C strings, because some inputs hold NUL bytes that would cut
// a C string short.
struct TextCase {
  std::string input;
  std::string expected;
};

// Literal bytes, embedded NULs included.
template <std::size_t N>
std::string raw(const char (&text)[N]) {
  // N includes the literal's closing NUL, so N - 1 keeps the bytes written in the source: raw("")
  // has N of 1 and gives an empty string.
  return std::string(text, N - 1);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Expected texts were produced by the reference interpreter (3.11, Unicode 14).
TEST(PyRepr, QuoteMatchesReference) {
  // Inputs are UTF-8 bytes; the last group is invalid UTF-8, shown as escaped surrogates.
  const std::vector<TextCase> cases = {
      {raw(""), "''"},
      {raw("abc"), "'abc'"},
      {raw("it's"), "\"it's\""},
      {raw("say \"hi\""), "'say \"hi\"'"},
      {raw("both ' and \""), "'both \\' and \"'"},
      {raw("back\\slash"), "'back\\\\slash'"},
      {raw("\n\r\t"), "'\\n\\r\\t'"},
      {raw("\000\037\177"), "'\\x00\\x1f\\x7f'"},
      {raw("\302\200\302\240\302\255\303\251"), "'\\x80\\xa0\\xad\303\251'"},
      {raw("\346\227\245\346\234\254\350\252\236"), "'\346\227\245\346\234\254\350\252\236'"},
      {raw("\342\200\213\342\200\250\342\200\251\357\273\277"), "'\\u200b\\u2028\\u2029\\ufeff'"},
      {raw("\360\237\230\200\360\237\247\221"), "'\360\237\230\200\360\237\247\221'"},
      {raw("\356\200\200\363\260\200\200\364\217\277\277"), "'\\ue000\\U000f0000\\U0010ffff'"},
      {raw("\315\270"), "'\\u0378'"},
      {raw("\343\200\200 x"), "'\\u3000 x'"},
      {raw("\377"), "'\\udcff'"},
      {raw("a\303"), "'a\\udcc3'"},
      {raw("\300\257"), "'\\udcc0\\udcaf'"},
      {raw("\355\240\200"), "'\\udced\\udca0\\udc80'"},
      {raw("\364\220\200\200"), "'\\udcf4\\udc90\\udc80\\udc80'"},
      {raw("\342\202A"), "'\\udce2\\udc82A'"},
      {raw("\360(\214\274"), "'\\udcf0(\\udc8c\\udcbc'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(py::quote(c.input), c.expected);
  }
}

TEST(PyRepr, BytesMatchReference) {
  const std::vector<TextCase> cases = {
      {raw(""), "b''"},
      {raw("abc"), "b'abc'"},
      {raw("it's"), "b\"it's\""},
      {raw("\000\377\177\200"), "b'\\x00\\xff\\x7f\\x80'"},
      {raw("a'\"b"), "b'a\\'\"b'"},
      {raw("\\\n\r\t"), "b'\\\\\\n\\r\\t'"},
      {raw("\346\227\245"), "b'\\xe6\\x97\\xa5'"},
  };
  // The quote choice matches that for text, but nothing is decoded: the three bytes \346\227\245,
  // which quote shows as one character, appear here as three \x escapes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(py::bytes_repr(c.input), c.expected);
  }
}

TEST(PyRepr, FloatMatchesReference) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e-05, "1e-05"},
      {1e+16, "1e+16"},
      {1000000000000000.0, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1.2345678901234568e+16, "1.2345678901234568e+16"},
      {0.30000000000000004, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1.5e-05, "1.5e-05"},
      {1e+100, "1e+100"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
      {2.5, "2.5"},
      {100.0, "100.0"},
      {1e+22, "1e+22"},
      {9007199254740992.0, "9007199254740992.0"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNaN, "nan"},
      {0.1, "0.1"},
      {0.3333333333333333, "0.3333333333333333"},
  };
  // The rows sit on both sides of the switch to exponent form: 1e15 is written out and 1e16 is
  // not, 0.0001 is written out and 1e-05 is not. Whole values in fixed form keep a trailing ".0".
  // NaN appears only as an input, since the comparison is between texts.
  for (const auto& [value, expected] : cases) EXPECT_EQ(py::float_repr(value), expected);
}

TEST(PyRepr, FloatReadsBackExactlyForRandomBitPatterns) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Raw 64-bit patterns reach every exponent range, subnormals included, which a draw from a
    // numeric range would hardly touch.
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaN are left out, as their texts carry no digits to read back and a NaN's
    // bits need not survive.
    if (!std::isfinite(d)) continue;
    const std::string text = py::float_repr(d);
    double back = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    // The number must use up the whole text; a valid prefix followed by stray characters would
    // pass the error check alone.
    ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
    // Comparing bytes and not values keeps -0.0 apart from 0.0.
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
    // A float must not look like an integer, so the text needs a point or an exponent; 5e-324 has
    // only the latter.
    ASSERT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
  }
}

TEST(PyRepr, JsonValueAsLanguageData) {
  // Boost turns a braced list of pairs that start with a string into an object, so arrays are
  // spelled json::array to keep the kind certain. The list holds both 1 and 1.0, which must print
  // differently.
  json::value v = {
      {"a", 1},
      {"b", json::array{1, "x", nullptr, true, false, 1.0, -2.5e-07}},
      {"c", {{"d", "it's"}, {"e", json::object{}}}},
      {"f", json::array{}},
  };
  EXPECT_EQ(py::repr(v),
            "{'a': 1, 'b': [1, 'x', None, True, False, 1.0, -2.5e-07], 'c': {'d': \"it's\", 'e': {}}, 'f': []}");
  // Both ends of the 64-bit range must print every digit; a detour through double would round
  // them.
  EXPECT_EQ(py::repr(json::value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(py::repr(json::value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(PyRepr, ContainersAndEnumMembers) {
  EXPECT_EQ(py::text_set_repr({"a", "it's"}), "{'a', \"it's\"}");
  // An empty set has its own spelling, because {} already denotes an empty dict.
  EXPECT_EQ(py::text_set_repr({}), "set()");
  EXPECT_EQ(py::text_list_repr({}), "[]");
  EXPECT_EQ(py::text_list_repr({"x", "y"}), "['x', 'y']");
  // Keys and values are passed as finished representations and are not quoted again: "'k'" brings
  // its own quotes, and "1" stays a bare number.
  EXPECT_EQ(py::dict_repr({{"'k'", "None"}, {"1", "[]"}}), "{'k': None, 1: []}");
  EXPECT_EQ(py::enum_repr("MessageRole", "USER", "user"), "<MessageRole.USER: 'user'>");
  EXPECT_EQ(py::enum_repr("SizeUnit", "KB", std::int64_t{1024}), "<SizeUnit.KB: 1024>");
}

TEST(JsonDumps, MatchesReference) {
  // The name is more than a trace label: it is the key under which the expected text is looked up,
  // so it must be unique and have an entry in the expected map.
  struct Case {
    const char* name;
    json::value value;
    qorv_core::JsonDumpsOptions options;
  };
  qorv_core::JsonDumpsOptions keep_non_ascii, sorted;
  keep_non_ascii.ensure_ascii = false;
  sorted.sort_keys = true;
  const auto indent = [](int n) {
    qorv_core::JsonDumpsOptions o;
    // An indent of 0 is not the same as none: it still breaks the line after each item, giving
    // "[\n1,\n..." without leading spaces, while the unset option keeps everything on one line.
    o.indent = n;
    return o;
  };
  const std::vector<Case> cases = {
      {"quotes", "quote\"back\\slash/", {}},
      {"controls", json::string(raw("\x00\x01\x08\x0c\n\r\t\x1f\x7f")), {}},
      {"non_ascii", "\u00e9\u65e5\u672c\u2028", {}},
      {"astral", "a\U0001F600\U0010FFFF", {}},
      {"non_ascii_kept", "\u00e9\u65e5\u672c\U0001F600\x7f\x01", keep_non_ascii},
      {"floats", json::array{1.0, 1e-05, 1e16, 0.1 + 0.2, -0.0, 1.5, kNaN, kInf, -kInf}, {}},
      {"ints",
       json::array{0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()},
       {}},
      {"nested", {{"a", json::array{1, {{"b", nullptr}, {"c", true}}}}, {"d", "x"}, {"e", false}}, {}},
      {"indent2", {{"a", json::array{1, {{"b", nullptr}, {"c", json::array{}}}}}, {"d", json::object{}}}, indent(2)},
      {"indent0", json::array{1, json::array{2}, json::object{}}, indent(0)},
      {"empty_indent", json::array{}, indent(4)},
      {"sorted", {{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}, {"B", 2}, {"\u00e9", 3}}, sorted},
      {"unicode_key", {{"\u043a\u043b\u044e\u0447", "\u0437\u043d\u0430\u0447\u0435\u043d\u0438\u0435"}}, {}},
  };
  const std::map<std::string, std::string> expected = {
      {"quotes", "\"quote\\\"back\\\\slash/\""},
      {"controls", "\"\\u0000\\u0001\\b\\f\\n\\r\\t\\u001f\\u007f\""},
      {"non_ascii", "\"\\u00e9\\u65e5\\u672c\\u2028\""},
      {"astral", "\"a\\ud83d\\ude00\\udbff\\udfff\""},
      {"non_ascii_kept", "\"\303\251\346\227\245\346\234\254\360\237\230\200\177\\u0001\""},
      {"floats", "[1.0, 1e-05, 1e+16, 0.30000000000000004, -0.0, 1.5, NaN, Infinity, -Infinity]"},
      {"ints", "[0, -1, -9223372036854775808, 18446744073709551615]"},
      {"nested", "{\"a\": [1, {\"b\": null, \"c\": true}], \"d\": \"x\", \"e\": false}"},
      {"indent2", "{\n  \"a\": [\n    1,\n    {\n      \"b\": null,\n      \"c\": []\n    }\n  ],\n  \"d\": {}\n}"},
      {"indent0", "[\n1,\n[\n2\n],\n{}\n]"},
      {"empty_indent", "[]"},
      {"sorted", "{\"B\": 2, \"a\": {\"y\": 2, \"z\": 1}, \"b\": 1, \"\\u00e9\": 3}"},
      {"unicode_key", "{\"\\u043a\\u043b\\u044e\\u0447\": \"\\u0437\\u043d\\u0430\\u0447\\u0435\\u043d\\u0438\\u0435\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup uses at, so a case without an expected text throws and fails the test instead of
    // comparing with an empty string.
    EXPECT_EQ(qorv_core::json_dumps(c.value, c.options), expected.at(c.name));
  }
}

TEST(JsonDumps, InvalidUtf8StaysValidOutput) {
  const json::value v = json::string(raw("a\xff\xc3"));
  EXPECT_EQ(qorv_core::json_dumps(v), "\"a\\udcff\\udcc3\"");
  qorv_core::JsonDumpsOptions keep_non_ascii;
  keep_non_ascii.ensure_ascii = false;
  // Even when non-ASCII text is kept, the stray bytes are escaped, since copying them through
  // would make the output invalid UTF-8.
  EXPECT_EQ(qorv_core::json_dumps(v, keep_non_ascii), "\"a\\udcff\\udcc3\"");
  // The output reads back as JSON.
  EXPECT_NO_THROW((void)json::parse(qorv_core::json_dumps(json::value{{"k", json::array{1.0, "\U0001F600"}}})));
}

}  // namespace QORV_UNITY_ID
