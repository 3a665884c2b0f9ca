// Regular expressions of a schema run under a match budget; running out of it fails validation.
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "json_schema/validator.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
using namespace qorv_zavodizod::json_schema;

// Catastrophic backtracking on a text that almost matches.
const std::string kEvil = "^(a+)+$";
const std::string kAlmost = std::string(40, 'a') + "!";

TEST(RegexBudget, ExhaustedMatchIsAValidationError) {
  struct Case {
    const char* name;
    json::value schema;
    json::value instance;
    const char* keyword;
  } cases[] = {
      {"pattern", {{"pattern", kEvil}}, json::value(kAlmost), "pattern"},
      {"pattern of many items", {{"items", {{"pattern", kEvil}}}}, json::value(json::array(50, json::value(kAlmost))),
       "pattern"},
      // Read as "no match" the key would be left to additionalProperties and pass.
      {"patternProperties", {{"patternProperties", {{kEvil, {{"type", "integer"}}}}}},
       json::object{{kAlmost, "text"}}, "patternProperties"},
      // Under "not" a failed match would turn into a pass.
      {"not pattern", {{"not", {{"pattern", kEvil}}}}, json::value(kAlmost), "pattern"},
      {"anyOf branch", {{"anyOf", json::array{{{"pattern", kEvil}}, {{"type", "integer"}}}}}, json::value(kAlmost),
       "pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Validator v = Validator::compile(c.schema);
    EXPECT_FALSE(v.is_valid(c.instance));
    ValidationResult result = v.validate(c.instance);
    ASSERT_FALSE(result.valid());
    bool reported = false;
    for (const auto& e : result.errors)
      if (e.keyword == c.keyword && e.message.find("within the match limit") != std::string::npos) reported = true;
    EXPECT_TRUE(reported) << json::serialize(c.schema);
  }
}

TEST(RegexBudget, OrdinaryPatternsStillDecide) {
  Validator v = Validator::compile(json::parse(R"({"pattern": "^(a+)+$", "patternProperties": {"^x-": {"type": "integer"}}})"));
  EXPECT_TRUE(v.is_valid(json::value(std::string(40, 'a'))));
  EXPECT_FALSE(v.is_valid(json::value("b")));
  Validator props = Validator::compile(json::parse(R"({"patternProperties": {"^x-": {"type": "integer"}}})"));
  EXPECT_TRUE(props.is_valid(json::parse(R"({"x-a": 1, "y": "free"})")));
  EXPECT_FALSE(props.is_valid(json::parse(R"({"x-a": "no"})")));
}

}  // namespace

}  // namespace QORV_UNITY_ID
