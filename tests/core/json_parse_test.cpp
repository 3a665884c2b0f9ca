/*
 * Holds the JSON reader to exact doubles, preserved integer kinds, a bound on the size of the
 * result and the repair of unpaired surrogate escapes. The plain parse_json result is checked
 * first, then serves as the expected value for the reusable parser and for the bounded parse.
 * Calls that take an error code report failure as a null value with the code set, while the call
 * without one throws.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "qorv_core/json_parse.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
using qorv_core::parse_json;

// Supplies the expected value: from_chars rounds correctly to the closest double. Its result code
// is not read and d stays 0.0 on a failure, so callers pass only text that is one number within
// double range.
double nearest(std::string_view text) {
  double d = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

TEST(ParseJson, EveryNumberIsTheDoubleNearestToItsDigits) {
  // Numbers the services write, where reading the digits as one integer and dividing rounds twice.
  for (const char* text : {"0.11532749980688095", "-0.0087890625", "0.0146484375", "1.2345678e-20", "7.1008435e-05",
                           "123456789012345678901234567890", "2.2250738585072014e-308", "4.9e-324", "1e22", "1e23",
                           "0.30000000000000004", "-0.0", "0.1", "1.7976931348623157e308"}) {
    SCOPED_TRACE(text);
    const json::value v = parse_json(std::string("[") + text + "]");
    // This holds for whole numbers too: 1e22 has an exponent and the 30-digit number does not fit
    // 64 bits, so neither may come back as an integer.
    ASSERT_TRUE(v.at(0).is_double());
    EXPECT_EQ(v.at(0).get_double(), nearest(text));
    // -0.0 equals 0.0 under ==, so a lost sign would pass the check above.
    EXPECT_EQ(std::signbit(v.at(0).get_double()), std::signbit(nearest(text)));
  }
  // Random doubles in their shortest form (17 digits for most of them) read back exactly.
  std::mt19937_64 random(11);
  // A fixed seed repeats the same values on each run with a given library, and the narrow spread
  // around zero gives fractions with many digits.
  std::normal_distribution<double> normal(0.0, 0.05);
  std::string body = "[";
  std::vector<double> written;
  for (int i = 0; i < 2000; ++i) {
    written.push_back(normal(random));
    // With no format spec, fmt writes the shortest text that reads back to the same double, so the
    // later comparison can demand equality.
    body += fmt::format("{}{}", i ? "," : "", written.back());
  }
  body += "]";
  const json::array read = parse_json(body).as_array();
  ASSERT_EQ(read.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) ASSERT_EQ(read[i].get_double(), written[i]) << i;
}

TEST(ParseJson, IntegersKeepTheirKindAndEverythingElseIsBoostsDocument) {
  // "a" is above the int64 maximum of 9223372036854775807, so it must arrive unsigned. "b" is
  // exactly the int64 minimum, whose magnitude alone does not fit int64.
  const json::value v = parse_json(R"({"a": 12345678901234567890, "b": -9223372036854775808, "c": 18446744073709551616,
                                       "d": [true, null, "x\u00e9"], "e": {}})");
  EXPECT_TRUE(v.at("a").is_uint64());
  EXPECT_EQ(v.at("a").get_uint64(), 12345678901234567890ULL);
  EXPECT_EQ(v.at("b").get_int64(), INT64_MIN);
  EXPECT_TRUE(v.at("c").is_double());  // beyond uint64
  EXPECT_EQ(json::serialize(v.at("d")), R"([true,null,"xé"])");
  EXPECT_EQ(serialize(v), serialize(json::parse(json::serialize(v))));

  json::error_code ec;
  EXPECT_TRUE(parse_json("[1,", ec).is_null());
  EXPECT_TRUE(ec);
  EXPECT_TRUE(parse_json("{} x", ec).is_null());
  EXPECT_EQ(ec, json::error::extra_data);
  EXPECT_THROW(parse_json("nope"), boost::system::system_error);
  json::parse_options deep;
  deep.max_depth = 2;
  // Three nested arrays against a depth limit of 2: the options must reach the parser for this to
  // fail.
  EXPECT_TRUE(parse_json("[[[1]]]", ec, {}, deep).is_null());
}

TEST(ParseJson, AReusedParserReadsDocumentsCutAcrossNothing) {
  qorv_core::JsonParser parser;
  for (const char* text : {R"({"v": [0.11532749980688095]})", R"({"v": [7]})"}) {
    // Each round starts with a reset, as the parser still carries the state of the document before
    // it.
    parser.reset();
    json::error_code ec;
    parser.write(text, ec);
    ASSERT_FALSE(ec) << text;
    EXPECT_EQ(parser.release(), parse_json(text));
  }
  parser.reset();
  json::error_code ec;
  // One write must hold a whole document, so an array left open is an error at once and not a wait
  // for more input.
  parser.write("[1", ec);
  EXPECT_TRUE(ec);
}

TEST(ParseJson, WithinABoundStopsAtTheDocumentsSizeNotTheTexts) {
  // The bound is counted in json::value slots plus the bytes of strings and keys. For {"key":true}
  // that is three slots and the 3 letters of the key, so 3 * kValue + 3 fits and one byte less
  // does not.
  constexpr std::size_t kValue = sizeof(json::value);
  std::string zeros = "[0";
  for (int i = 1; i < 100; ++i) zeros += ",0";
  zeros += "]";
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    bool fits;
  };
  const std::vector<Case> cases{
      // 100 values and their array.
      {"tiny values at the bound", zeros, 101 * kValue, true},
      {"tiny values past it", zeros, 101 * kValue - 1, false},
      // A string counts by its length: one value and 1,000 bytes.
      {"a long string", "\"" + std::string(1000, 'a') + "\"", kValue + 1000, true},
      {"a long string past the bound", "\"" + std::string(1000, 'a') + "\"", kValue + 999, false},
      // A key and its value, and the object.
      {"an object", R"({"key":true})", 3 * kValue + 3, true},
      {"an object past the bound", R"({"key":true})", 3 * kValue + 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::error_code ec;
    const json::value v = qorv_core::parse_json_within(c.text, c.max_bytes, ec);
    if (c.fits) {
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(v, parse_json(c.text));
    } else {
      EXPECT_EQ(ec, boost::system::errc::value_too_large) << ec.message();
      EXPECT_TRUE(v.is_null());
    }
  }
  // Text that is not JSON is reported as such within any bound.
  json::error_code ec;
  // The bound of 1 MiB is far above what this text needs, so the error can only come from the
  // syntax.
  qorv_core::parse_json_within("[1,", 1 << 20, ec);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, boost::system::errc::value_too_large);
}

TEST(LoneSurrogates, OnlyUnpairedEscapesAreReplaced) {
  struct Case {
    const char* in;
    const char* out;  // empty: unchanged
  } cases[] = {
      {R"({"t": "a\ud800b"})", R"({"t": "a\ufffdb"})"},
      {R"({"t": "\udc00"})", R"({"t": "\ufffd"})"},
      {R"({"t": "\ud800\ud800\udc00"})", R"({"t": "\ufffd\ud800\udc00"})"},
      {R"({"t": "x\uDBFF"})", R"({"t": "x\ufffd"})"},
      {R"({"t": "\ud83d\ude00 fine"})", ""},
      {R"({"t": "\\ud800 is text"})", ""},
      {R"({"t": "\\\ud800"})", R"({"t": "\\\ufffd"})"},
      {R"({"t": "\u00e9\n"})", ""},
      {R"({"t": "\ud800)", R"({"t": "\ufffd)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto mended = qorv_core::replace_lone_surrogate_escapes(c.in);
    if (*c.out == '\0') {
      EXPECT_FALSE(mended.has_value());
    } else {
      ASSERT_TRUE(mended.has_value());
      EXPECT_EQ(*mended, c.out);
    }
  }
  // EF BF BD is U+FFFD in UTF-8. The literal is split because a "b" straight after \xBD would be
  // read as one more hex digit.
  EXPECT_EQ(parse_json(*qorv_core::replace_lone_surrogate_escapes(R"(["a\ud800b"])")).at(0).as_string(),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace

}  // namespace QORV_UNITY_ID
