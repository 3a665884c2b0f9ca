/*
 * Checks the JSON Schema validator from schema text to verdict, error list and exception. Two
 * tables drive the bulk of it: one pairs schemas with instances and expected verdicts, the other
 * lists schemas that compiling has to refuse with a telling message. The remaining tests pin down
 * the shape and order of reported errors, the meta-schema check, lookup of other documents through
 * a registry, the depth bound and the independence of a compiled validator from its source. A
 * schema is compiled first and the result is then asked through validate, which lists errors, or
 * is_valid, which gives only the answer. Trouble with the schema itself, or with evaluation depth,
 * arrives as SchemaError, not as an invalid result.
 */
#include "json_schema/validator.hpp"

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace json = boost::json;
using namespace qorv_zavodizod::json_schema;

namespace {

// Schema and instance are kept as JSON text and parsed inside the test, so the table holds only
// literals and a row can be read as it stands.
struct Case {
  const char* name;
  const char* schema;
  const char* instance;
  bool valid;
};

class Draft202012 : public ::testing::TestWithParam<Case> {};

// Asks both entry points about the same instance; a shortcut in is_valid that drifts away from
// validate fails here even when one of the two is right.
TEST_P(Draft202012, Validates) {
  const auto& c = GetParam();
  Validator v = Validator::compile(json::parse(c.schema));
  json::value instance = json::parse(c.instance);
  ValidationResult result = v.validate(instance);
  EXPECT_EQ(result.valid(), c.valid) << c.schema << " on " << c.instance;
  EXPECT_EQ(v.is_valid(instance), c.valid);
}

// Keywords new or changed in 2020-12, and the evaluation rules they depend on.
const Case kCases[] = {
    // prefixItems and items
    {"prefix_items_then_items", R"({"prefixItems": [{"type": "string"}], "items": {"type": "integer"}})", R"(["a", 1, 2])", true},
    {"prefix_items_wrong_head", R"({"prefixItems": [{"type": "string"}], "items": {"type": "integer"}})", R"([1, 2])", false},
    {"items_false_after_prefix", R"({"prefixItems": [true, true], "items": false})", R"([1, 2, 3])", false},
    {"items_false_short_array", R"({"prefixItems": [true, true], "items": false})", R"([1])", true},
    // contains with bounds
    {"min_contains", R"({"contains": {"const": 1}, "minContains": 2})", R"([1, 2, 1])", true},
    {"min_contains_short", R"({"contains": {"const": 1}, "minContains": 2})", R"([1, 2])", false},
    {"max_contains_over", R"({"contains": {"const": 1}, "maxContains": 1})", R"([1, 1])", false},
    {"min_contains_zero_empty", R"({"contains": {"const": 1}, "minContains": 0})", R"([])", true},
    // dependent keywords
    {"dependent_required", R"({"dependentRequired": {"card": ["billing"]}})", R"({"card": 1})", false},
    {"dependent_required_absent_trigger", R"({"dependentRequired": {"card": ["billing"]}})", R"({"billing": 1})", true},
    {"dependent_schemas", R"({"dependentSchemas": {"a": {"required": ["b"]}}})", R"({"a": 1})", false},
    // unevaluatedProperties sees through in-place applicators
    {"uneval_props_allof", R"({"allOf": [{"properties": {"a": true}}], "unevaluatedProperties": false})", R"({"a": 1})", true},
    {"uneval_props_allof_extra", R"({"allOf": [{"properties": {"a": true}}], "unevaluatedProperties": false})", R"({"a": 1, "b": 2})", false},
    {"uneval_props_failed_anyof_branch",
     R"({"anyOf": [{"properties": {"a": {"type": "string"}}}, {"properties": {"b": true}}], "unevaluatedProperties": false})",
     R"({"a": 1, "b": 2})", false},
    {"uneval_props_if_then",
     R"({"if": {"properties": {"k": {"const": "x"}}}, "then": {"properties": {"x": true}}, "unevaluatedProperties": false})",
     R"({"k": "x", "x": 1})", true},
    {"uneval_props_else_not_taken",
     R"({"if": {"properties": {"k": {"const": "x"}}}, "else": {"properties": {"x": true}}, "unevaluatedProperties": false})",
     R"({"k": "x", "x": 1})", false},
    {"uneval_props_through_ref",
     R"({"$ref": "#/$defs/base", "$defs": {"base": {"properties": {"a": true}}}, "unevaluatedProperties": false})",
     R"({"a": 1})", true},
    {"uneval_props_nested_does_not_leak",
     R"({"properties": {"o": {"properties": {"a": true}}}, "unevaluatedProperties": false})", R"({"o": {"a": 1}})", true},
    {"uneval_props_pattern", R"({"patternProperties": {"^x-": true}, "unevaluatedProperties": false})", R"({"x-a": 1, "y": 2})", false},
    {"uneval_props_dependent_schemas",
     R"({"dependentSchemas": {"a": {"properties": {"b": true}}}, "properties": {"a": true}, "unevaluatedProperties": false})",
     R"({"a": 1, "b": 2})", true},
    // unevaluatedItems
    {"uneval_items_prefix", R"({"prefixItems": [true], "unevaluatedItems": false})", R"([1, 2])", false},
    {"uneval_items_allof_prefix", R"({"allOf": [{"prefixItems": [true, true]}], "unevaluatedItems": false})", R"([1, 2])", true},
    {"uneval_items_contains", R"({"contains": {"type": "string"}, "unevaluatedItems": {"type": "integer"}})", R"(["a", 1, "b"])", true},
    {"uneval_items_contains_other", R"({"contains": {"type": "string"}, "unevaluatedItems": {"type": "integer"}})", R"(["a", null])", false},
    // references
    {"anchor", R"({"$ref": "#pos", "$defs": {"p": {"$anchor": "pos", "minimum": 0}}})", "-1", false},
    {"pointer_with_escapes", R"({"$ref": "#/$defs/a~1b~0c%25", "$defs": {"a/b~c%": {"type": "null"}}})", "null", true},
    {"embedded_resource", R"({"$id": "https://example.test/root", "$ref": "item",
       "$defs": {"i": {"$id": "item", "type": "integer"}}})", "1.5", false},
    {"ref_to_root_recursion", R"({"properties": {"next": {"$ref": "#"}}, "required": ["v"]})", R"({"v": 1, "next": {"next": {}}})", false},
    {"ref_with_sibling_keywords", R"({"$ref": "#/$defs/s", "maxLength": 2, "$defs": {"s": {"type": "string"}}})", R"("abc")", false},
    // $dynamicRef: a generic list whose item type the referring schema chooses
    {"dynamic_ref_extends",
     R"({"$id": "https://example.test/strings", "$ref": "list",
         "$defs": {"t": {"$dynamicAnchor": "item", "type": "string"},
                   "list": {"$id": "list", "type": "array", "items": {"$dynamicRef": "#item"},
                            "$defs": {"d": {"$dynamicAnchor": "item"}}}}})",
     R"(["a", 1])", false},
    {"dynamic_ref_default",
     R"({"$id": "https://example.test/list", "type": "array", "items": {"$dynamicRef": "#item"},
         "$defs": {"d": {"$dynamicAnchor": "item", "type": "number"}}})",
     R"([1, "a"])", false},
    {"dynamic_ref_without_bookend_is_static",
     R"({"$id": "https://example.test/strings2", "$ref": "list",
         "$defs": {"t": {"$dynamicAnchor": "item", "type": "string"},
                   "list": {"$id": "list", "items": {"$dynamicRef": "#item"}, "$defs": {"d": {"$anchor": "item"}}}}})",
     R"(["a", 1])", true},
    // values
    {"integer_accepts_integral_double", R"({"type": "integer"})", "1.0", true},
    {"integer_rejects_fraction", R"({"type": "integer"})", "1.5", false},
    {"const_numeric_equality", R"({"const": 1})", "1.0", true},
    {"enum_deep_equality", R"({"enum": [{"a": [1, 2]}]})", R"({"a": [1.0, 2]})", true},
    {"unique_items_numeric", R"({"uniqueItems": true})", R"([1, 1.0])", false},
    {"unique_items_objects_key_order", R"({"uniqueItems": true})", R"([{"a": 1, "b": 2}, {"b": 2, "a": 1}])", false},
    {"multiple_of_decimal", R"({"multipleOf": 0.01})", "0.07", true},
    {"multiple_of_decimal_off", R"({"multipleOf": 0.01})", "0.075", false},
    {"multiple_of_decimal_small", R"({"multipleOf": 0.0001})", "0.0075", true},
    {"multiple_of_overflowing_quotient", R"({"multipleOf": 0.123456789})", "1e308", false},
    {"multiple_of_large_integer", R"({"multipleOf": 3})", "9223372036854775806", true},
    {"max_length_code_points", R"({"maxLength": 2})", R"("éé")", true},
    {"min_length_code_points", R"({"minLength": 3})", R"("😀😀")", false},
    {"pattern_unanchored", R"({"pattern": "b+"})", R"("abbc")", true},
    {"pattern_unicode_escape", R"({"pattern": "^\\u00e9$"})", R"("é")", true},
    {"pattern_digit_is_ascii", R"({"pattern": "^\\d$"})", R"("٣")", false},
    {"pattern_skips_non_strings", R"({"pattern": "^a$"})", "12", true},
    {"format_is_annotation_only", R"({"format": "email"})", R"("not an email")", true},
    {"content_is_annotation_only", R"({"contentMediaType": "application/json"})", R"("{")", true},
    {"unknown_keywords_ignored", R"({"x-extension": {"type": "string"}})", "1", true},
    {"definitions_still_referable", R"({"$ref": "#/definitions/n", "definitions": {"n": {"type": "null"}}})", "0", false},
    {"false_schema", "false", "null", false},
};

// Row names become test names, so each must be unique and made of letters, digits and underscores.
// Some rows look alike but guard different steps: in multiple_of_overflowing_quotient, 1e308
// divided by 0.123456789 is about 8.1e309, beyond the range of a double, and the verdict must
// still be false. In multiple_of_decimal, 0.07 counts as seven times 0.01 although neither number
// is exact in binary.
INSTANTIATE_TEST_SUITE_P(Cases, Draft202012, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Fixes the full error list, including its order: the missing name comes first, then the tags in
// array order, then extra. A change in the order of evaluation shows up here.
TEST(ValidatorErrors, NameInstanceLocationKeywordLocationAndKeyword) {
  Validator v = Validator::compile(json::parse(R"({
    "type": "object",
    "required": ["name"],
    "properties": {
      "tags": {"type": "array", "items": {"$ref": "#/$defs/tag"}},
      "extra": false
    },
    "$defs": {"tag": {"type": "string", "maxLength": 3}}
  })"));
  // Each part of the instance has a purpose. "ok" fits maxLength 3, "long" has four characters and
  // breaks it, and 7 breaks type without a second error for maxLength. The member "a/b" is named
  // by no keyword, so it must add nothing.
  ValidationResult r = v.validate(json::parse(R"({"tags": ["ok", "long", 7], "extra": 1, "a/b": 0})"));
  ASSERT_FALSE(r.valid());
  // The empty last field stands for the message, which is not compared as a whole. Keyword
  // locations follow the path of evaluation, so they run through $ref instead of naming
  // /$defs/tag. A property whose schema is false is reported under "properties", since a boolean
  // schema has no keyword of its own.
  std::vector<ValidationError> expected_shape = {
      {"", "/required", "required", ""},
      {"/tags/1", "/properties/tags/items/$ref/maxLength", "maxLength", ""},
      {"/tags/2", "/properties/tags/items/$ref/type", "type", ""},
      {"/extra", "/properties/extra", "properties", ""},
  };
  // Fatal on purpose: the loop below indexes expected_shape by the position in r.errors.
  ASSERT_EQ(r.errors.size(), expected_shape.size());
  for (std::size_t i = 0; i < r.errors.size(); ++i) {
    EXPECT_EQ(r.errors[i].instance_location, expected_shape[i].instance_location) << i;
    EXPECT_EQ(r.errors[i].keyword_location, expected_shape[i].keyword_location) << i;
    EXPECT_EQ(r.errors[i].keyword, expected_shape[i].keyword) << i;
    EXPECT_FALSE(r.errors[i].message.empty());
  }
  // The location of a missing property is its parent object, here the empty pointer for the root,
  // so only the message can tell which name is missing.
  EXPECT_NE(r.errors[0].message.find("name"), std::string::npos);
}

// In a JSON Pointer "~" is written as ~0 and "/" as ~1, so the key a/b~c becomes the single token
// a~1b~0c. Left as it is, the slash would read as two levels.
TEST(ValidatorErrors, PointerTokensAreEscapedAndAdditionalPropertiesNamed) {
  Validator v = Validator::compile(json::parse(R"({"additionalProperties": {"type": "integer"}})"));
  ValidationResult r = v.validate(json::parse(R"({"a/b~c": "x"})"));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].instance_location, "/a~1b~0c");
  // The keyword location has no property name in it, as additionalProperties holds one schema for
  // all remaining members; the instance location carries the name.
  EXPECT_EQ(r.errors[0].keyword_location, "/additionalProperties/type");
}

// The value 5 is an integer and is at least 0, so both oneOf branches match where exactly one may.
// It also equals the const under "not". Each combinator reports itself once, with no errors from
// inside its branches.
TEST(ValidatorErrors, CombinatorsReportOneErrorAtTheKeyword) {
  Validator v = Validator::compile(json::parse(R"({"oneOf": [{"type": "integer"}, {"minimum": 0}], "not": {"const": 5}})"));
  ValidationResult r = v.validate(json::parse("5"));
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].keyword, "oneOf");
  EXPECT_EQ(r.errors[0].keyword_location, "/oneOf");
  EXPECT_EQ(r.errors[1].keyword, "not");
}

// The fragment is only part of the expected message, so the wording around it can change without
// touching the table.
struct BadSchema {
  const char* name;
  const char* schema;
  const char* fragment_of_message;
};

class SchemaErrors : public ::testing::TestWithParam<BadSchema> {};

// Every row has to be refused twice: compile throws, and check_schema returns an invalid result
// without throwing.
TEST_P(SchemaErrors, AreRefusedAtCompile) {
  const auto& c = GetParam();
  try {
    (void)Validator::compile(json::parse(c.schema));
    // Reached only if compile returned normally. FAIL also leaves the test at once.
    FAIL() << "compiled: " << c.schema;
  } catch (const SchemaError& e) {
    EXPECT_NE(std::string(e.what()).find(c.fragment_of_message), std::string::npos) << e.what();
  }
  // The table includes references that lead nowhere and broken regular expressions, so
  // check_schema has to find more than wrong keyword types.
  EXPECT_FALSE(check_schema(json::parse(c.schema)).valid());
}

// Rows whose keyword value is wrong look for the quoted pointer to that value, as deep as it goes:
// the number in {"required": [1]} is found at '/required/0'. For references and regular
// expressions the fragment is a piece of the explanation instead.
const BadSchema kBadSchemas[] = {
    {"type_is_a_number", R"({"type": 5})", "'/type'"},
    {"unknown_type_name", R"({"type": "float"})", "'/type'"},
    {"negative_min_length", R"({"minLength": -1})", "'/minLength'"},
    {"required_not_strings", R"({"required": [1]})", "'/required/0'"},
    {"nested_invalid", R"({"properties": {"a": {"items": 3}}})", "'/properties/a/items'"},
    {"id_with_fragment", R"({"$id": "https://example.test/s#frag"})", "'/$id'"},
    {"remote_reference", R"({"$ref": "https://example.test/other.json"})", "not fetched"},
    {"relative_remote_reference", R"({"$ref": "other.json#/x"})", "not fetched"},
    {"missing_anchor", R"({"$ref": "#nowhere"})", "anchor"},
    {"missing_pointer_target", R"({"$ref": "#/$defs/none"})", "does not exist"},
    {"invalid_regex", R"({"pattern": "(unclosed"})", "regular expression"},
    {"invalid_pattern_property", R"({"patternProperties": {"[": true}})", "regular expression"},
};

// Names the tests after the rows; this needs the same unique, identifier-like names as the
// validation table.
INSTANTIATE_TEST_SUITE_P(Cases, SchemaErrors, ::testing::ValuesIn(kBadSchemas),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers check_schema on good schemas, then how a refusal is described both in its result and in
// the exception thrown by compile.
TEST(MetaSchemaCheck, AcceptsValidSchemasAndExplainsRefusals) {
  EXPECT_TRUE(check_schema(json::parse("{}")).valid());
  EXPECT_TRUE(check_schema(json::parse("true")).valid());
  EXPECT_TRUE(check_schema(json::parse(R"({"$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "Person", "type": "object", "properties": {"name": {"type": "string"}, "age": {"type": "integer",
    "minimum": 0}}, "required": ["name"], "additionalProperties": false})")).valid());
  // The meta-schema itself is a valid schema.
  EXPECT_TRUE(check_schema(json::parse(R"({"$ref": "https://json-schema.org/draft/2020-12/schema"})")).valid());

  // In this check the schema plays the part of the instance, so instance_location points into the
  // schema that was passed in.
  ValidationResult r = check_schema(json::parse(R"({"type": 5})"));
  ASSERT_FALSE(r.valid());
  EXPECT_EQ(r.errors[0].instance_location, "/type");

  try {
    (void)Validator::compile(json::parse(R"({"properties": {"x": {"type": 5}}})"));
    FAIL();
  } catch (const SchemaError& e) {
    // The exception carries the error list as JSON for callers that need more than the text of
    // what(). The pointer is tested before use because find returns null for an absent key.
    const json::value* errors = e.debug_info().find("errors");
    ASSERT_NE(errors, nullptr);
    // A wrong type two levels down is located by its full path from the schema root, not relative
    // to the subschema it sits in.
    EXPECT_EQ(errors->as_array().at(0).at("schema_location"), "/properties/x/type");
  }
  // Only an object or a boolean can be a schema. An array or a string parses as JSON but has to be
  // refused by compile.
  EXPECT_THROW((void)Validator::compile(json::parse("[]")), SchemaError);
  EXPECT_THROW((void)Validator::compile(json::parse("\"x\"")), SchemaError);
}

// Uses the published meta-schema as an ordinary $ref target, first directly and then as the base
// of a stricter one.
TEST(MetaSchemaCheck, UsesTheMetaSchemaAsASchema) {
  // No registry is passed here, so the validator has to know this document by itself, unlike the
  // remote references that kBadSchemas expects to be refused.
  Validator meta = Validator::compile(json::parse(R"({"$ref": "https://json-schema.org/draft/2020-12/schema"})"));
  EXPECT_TRUE(meta.is_valid(json::parse(R"({"items": {"type": "string"}})")));
  // "strung" sits one level down under items, so the verdict is right only if the meta-schema is
  // applied again to nested schemas.
  EXPECT_FALSE(meta.is_valid(json::parse(R"({"items": {"type": "strung"}})")));
  // Extending the meta-schema through $dynamicRef: subschemas anywhere must carry a description.
  SchemaRegistry registry;
  // The meta-schema reaches its subschemas through $dynamicRef to "meta". This document declares
  // the same dynamic anchor and is entered first, so those references come back here and
  // "required" applies at every level, not just at the root.
  registry.add("https://example.test/strict-meta", json::parse(R"({
    "$id": "https://example.test/strict-meta",
    "$dynamicAnchor": "meta",
    "$ref": "https://json-schema.org/draft/2020-12/schema",
    "required": ["description"]
  })"));
  CompileOptions options;
  options.registry = &registry;
  // Enters through a $ref, so the registered document is found by URI and becomes the outermost
  // resource that has the anchor.
  Validator strict = Validator::compile(json::parse(R"({"$ref": "https://example.test/strict-meta"})"), options);
  EXPECT_TRUE(strict.is_valid(json::parse(R"({"description": "a", "items": {"description": "b"}})")));
  // The root has a description and the nested schema has none. Were the dynamic reference bound to
  // the plain meta-schema, this would be accepted.
  EXPECT_FALSE(strict.is_valid(json::parse(R"({"description": "a", "items": {"type": "string"}})")));
}

// Another document can be referred to only if the caller has put it into the registry handed to
// compile.
TEST(RemoteReferences, ResolveOnlyFromTheRegistry) {
  SchemaRegistry registry;
  // The document has no $id of its own; the URI given to add is what it is known by.
  registry.add("https://example.test/defs.json", json::parse(R"({"$defs": {"id": {"type": "integer", "minimum": 1}}})"));
  CompileOptions options;
  options.registry = &registry;
  // The relative reference is resolved against $id: "defs.json" replaces "main.json", which gives
  // the registered URI, and the fragment then picks the definition inside it. With minimum 1 in
  // force, 3 passes and 0 fails.
  Validator v = Validator::compile(json::parse(R"({"$id": "https://example.test/main.json",
    "properties": {"id": {"$ref": "defs.json#/$defs/id"}}})"), options);
  EXPECT_TRUE(v.is_valid(json::parse(R"({"id": 3})")));
  EXPECT_FALSE(v.is_valid(json::parse(R"({"id": 0})")));
  // The same URI without options is refused, although a registry holding it exists in this very
  // test: documents belong to the registry that was passed, not to the whole process.
  EXPECT_THROW((void)Validator::compile(json::parse(R"({"$ref": "https://example.test/defs.json"})")), SchemaError);
}

// Recursion that never ends has to come out as SchemaError instead of exhausting the stack,
// whether the schema loops in place or the instance is merely too deep.
TEST(EvaluationDepth, IsBoundedForSelfReferentialSchemas) {
  // A schema that refers to itself without consuming the instance.
  EXPECT_THROW((void)Validator::compile(json::parse(R"({"$ref": "#"})")).validate(json::parse("1")), SchemaError);
  // The loop here takes two steps, a to b and back to a, so noticing a reference that points
  // straight at itself would not be enough. It also goes through is_valid, where the case above
  // uses validate.
  EXPECT_THROW((void)Validator::compile(json::parse(R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}},
                                                        "$ref": "#/$defs/a"})")).is_valid(json::parse("1")),
               SchemaError);
  // A recursive schema on deep input: fine within the bound, refused beyond it.
  CompileOptions options;
  // Set low so that a small instance can cross it.
  options.max_depth = 64;
  Validator tree = Validator::compile(json::parse(R"({"type": "array", "items": {"$ref": "#"}})"), options);
  // Wraps an empty array depth times: nested(0) is [], nested(2) is [[[]]]. The result therefore
  // has depth + 1 arrays.
  auto nested = [](int depth) {
    json::value v = json::array();
    for (int i = 0; i < depth; ++i) v = json::array{v};
    return v;
  };
  // 21 levels of arrays stay under 64 even if items and $ref were each counted as a step, about 42
  // in all. The 201 levels below exceed it either way.
  EXPECT_TRUE(tree.is_valid(nested(20)));
  // Too much depth throws, so a caller can't take it for a verdict that the instance is invalid.
  EXPECT_THROW((void)tree.validate(nested(200)), SchemaError);
}

// A compiled validator must not look back at the json::value it was made from, and a copy of it
// must work like the original.
TEST(CompiledValidator, IsReusableAndIndependentOfTheSourceSchema) {
  json::value schema = json::parse(R"({"properties": {"n": {"type": "integer"}}, "required": ["n"]})");
  Validator v = Validator::compile(schema);
  // Changes the source after compiling. If the validator still read it, {"n": 1} would now fail
  // for lack of "other".
  schema.as_object()["required"] = json::array{"other"};
  Validator copy = v;
  // Alternates a passing call on the copy with a failing one on the original, so anything left
  // over from an earlier call would show in a later round.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(copy.is_valid(json::parse(R"({"n": 1})")));
    EXPECT_FALSE(v.validate(json::parse(R"({"n": "x"})")).valid());
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
