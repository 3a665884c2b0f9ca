/*
 * Checks how a JSON schema is rewritten so that optional fields become required ones, and how a
 * response schema is turned into a tool. The rewrite edits one level of the schema in place, and
 * its results are compared as serialised text because key order is part of the outcome. The tool
 * takes its name and description from the schema's title and carries the schema itself as input.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/response_schema_tool.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace li = qorv_zavodizod::lm_invoker;
namespace s = qorv_zavodizod::schema;
namespace json = boost::json;

namespace {
// Malformed text and a value that is no object both throw, so a broken fixture fails its test
// instead of being compared.
json::object obj(std::string_view text) { return json::parse(text).as_object(); }
}  // namespace

// For each property the rewrite drops the default and the null alternatives of anyOf. If exactly
// one alternative is left, its entries take the place of anyOf: string-or-null with maxLength 3
// becomes type string, maxLength 3, behind the title. With two left, or none, anyOf stays as a
// list. An entry already present, such as type "old", keeps its position and takes the new value.
// Every property then becomes required.
TEST(OptionalFields, RewritesOneLevel) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"no properties: untouched", R"({"type":"array","items":{"type":"string"}})",
       R"({"type":"array","items":{"type":"string"}})"},
      {"nullable with default and title",
       R"({"properties":{"a":{"title":"A","anyOf":[{"type":"string","maxLength":3},{"type":"null"}],"default":null}}})",
       R"({"properties":{"a":{"title":"A","type":"string","maxLength":3}},"required":["a"],"additionalProperties":false})"},
      {"two non-null alternatives stay in order",
       R"({"properties":{"a":{"anyOf":[{"type":"integer"},{"type":"null"},{"type":"string"}]}}})",
       R"({"properties":{"a":{"anyOf":[{"type":"integer"},{"type":"string"}]}},"required":["a"],"additionalProperties":false})"},
      {"only null alternatives leave an empty list", R"({"properties":{"a":{"anyOf":[{"type":"null"}]}}})",
       R"({"properties":{"a":{"anyOf":[]}},"required":["a"],"additionalProperties":false})"},
      {"member without type stays and is copied in",
       R"({"properties":{"a":{"type":"x","anyOf":[{"$ref":"#/$defs/B"},{"type":"null"}]}}})",
       R"({"properties":{"a":{"type":"x","$ref":"#/$defs/B"}},"required":["a"],"additionalProperties":false})"},
      {"same-named entry keeps its place",
       R"({"properties":{"a":{"type":"old","anyOf":[{"type":"number"},{"type":"null"}],"title":"A"}}})",
       R"({"properties":{"a":{"type":"number","title":"A"}},"required":["a"],"additionalProperties":false})"},
      {"type list with null is not a null alternative",
       R"({"properties":{"a":{"anyOf":[{"type":["string","null"]},{"type":"null"}]}}})",
       R"({"properties":{"a":{"type":["string","null"]}},"required":["a"],"additionalProperties":false})"},
      {"required replaced in property order; default dropped; nested untouched",
       R"({"properties":{"b":{"type":"integer","default":1},"a":{"type":"object","properties":{"c":{"default":2}}}},"required":["a"],"additionalProperties":true,"$defs":{"D":{"properties":{"x":{}}}}})",
       R"({"properties":{"b":{"type":"integer"},"a":{"type":"object","properties":{"c":{"default":2}}}},"required":["b","a"],"additionalProperties":false,"$defs":{"D":{"properties":{"x":{}}}}})"},
  };
  for (const auto& c : cases) {
    // A fresh mutable object per case, because the rewrite changes its argument.
    json::object schema = obj(c.input);
    json::object& returned = li::_handle_json_schema_optional_field(schema);
    // Compares addresses: the function returns the object it was given and not a copy.
    EXPECT_EQ(&returned, &schema) << c.name;
    // Serialised form: the key order matters too.
    EXPECT_EQ(json::serialize(schema), json::serialize(obj(c.expected))) << c.name;
  }
}

// Covers a property that is a number, a properties entry that is a list, and an alternative that
// is a number. Each gives a type error instead of being skipped.
TEST(OptionalFields, MalformedLevelsFail) {
  for (const char* bad : {R"({"properties":{"a":1}})", R"({"properties":[]})",
                          R"({"properties":{"a":{"anyOf":[1]}}})"}) {
    json::object schema = obj(bad);
    EXPECT_THROW(li::_handle_json_schema_optional_field(schema), qorv_core::TypeError) << bad;
  }
}

// The title supplies both name and description; the schema's own description is not used for the
// tool.
TEST(ResponseSchemaTool, TitleNamesAndDescribesTheTool) {
  const json::object map = obj(R"({"title":"Weather","description":"ignored","type":"object"})");
  const qorv_core::Tool tool = li::_create_response_schema_tool(s::ResponseSchema(map));
  EXPECT_EQ(tool.name, "Weather");
  EXPECT_EQ(tool.description, "Weather");
  // The input schema is the whole map, with title and description still in it.
  EXPECT_EQ(tool.input_schema, map);

  // A record type contributes its stored JSON schema. The converter is left empty, since building
  // the tool needs only the schema.
  const json::object record_schema = obj(R"({"title":"Answer","type":"object","properties":{"v":{"type":"integer"}}})");
  const qorv_core::Tool from_record =
      li::_create_response_schema_tool(s::ResponseSchema(s::RecordType{"Answer", record_schema, {}}));
  EXPECT_EQ(from_record.name, "Answer");
  EXPECT_EQ(from_record.description, "Answer");
  EXPECT_EQ(from_record.input_schema, record_schema);

  // A missing title is an error, whereas the empty title further down is accepted.
  EXPECT_THROW(li::_create_response_schema_tool(s::ResponseSchema(obj(R"({"type":"object"})"))), qorv_core::ValueError);

  // A title the services refuse as a tool name becomes a name they take; the description keeps it.
  const qorv_core::Tool spaced =
      li::_create_response_schema_tool(s::ResponseSchema(obj(R"x({"title":"Weather Report (daily)","type":"object"})x")));
  // Each refused character becomes one underscore: the space gives one, the space and opening
  // bracket give two, and the closing bracket gives the last. The length stays the same.
  EXPECT_EQ(spaced.name, "Weather_Report__daily_");
  EXPECT_EQ(spaced.description, "Weather Report (daily)");
  // An empty title leaves no usable name, so a fixed one takes its place.
  EXPECT_EQ(li::_create_response_schema_tool(s::ResponseSchema(obj(R"({"title":"","type":"object"})"))).name,
            "response_schema");
}

}  // namespace QORV_UNITY_ID
