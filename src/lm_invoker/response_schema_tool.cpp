/*
 * Turns JSON schemas into the strict form, in which an object lists its properties as required and
 * refuses others, and wraps a response schema as a tool. _make_strict_json_schema walks down the
 * nested schemas and calls _handle_json_schema_optional_field on each one on the way back up. Both
 * edit the caller's schema in place and return the same reference, so copy a schema first if its
 * loose form is still needed. _create_response_schema_tool does not call them: its tool carries
 * the schema as given.
 */
#include "qorv_zavodizod/lm_invoker/response_schema_tool.hpp"

#include <string_view>
#include <variant>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "qorv_core/exceptions.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace {

constexpr std::string_view kProperties = "properties";
constexpr std::string_view kAnyOf = "anyOf";
constexpr std::string_view kType = "type";
constexpr std::string_view kDefault = "default";
constexpr std::string_view kRequired = "required";
constexpr std::string_view kAdditionalProperties = "additionalProperties";
constexpr std::string_view kTitle = "title";
constexpr std::string_view kNullType = "null";

// Returns a reference into the value, so edits made through it reach the schema itself; `what`
// only words the error.
boost::json::object& as_map(boost::json::value& value, std::string_view what) {
  if (auto* object = value.if_object()) return *object;
  throw qorv_core::TypeError(fmt::format("Expected {} to be a JSON schema object.", what));
}

// Matches only a "type" that is the text "null"; a list such as ["string", "null"] does not count.
bool is_null_alternative(const boost::json::object& member) {
  const auto* type = member.if_contains(kType);
  return type != nullptr && type->is_string() && type->get_string() == kNullType;
}

}  // namespace

// A schema without "properties" is returned untouched, with neither "required" nor
// "additionalProperties" added. A TypeError midway leaves the properties already handled in their
// changed form.
boost::json::object& _handle_json_schema_optional_field(boost::json::object& schema) {
  auto* properties_value = schema.if_contains(kProperties);
  if (properties_value == nullptr) return schema;
  boost::json::object& properties = as_map(*properties_value, "'properties'");

  boost::json::array required;
  for (auto& [key, property_value] : properties) {
    boost::json::object& property = as_map(property_value, fmt::format("property '{}'", std::string_view(key)));
    if (auto* any_of_value = property.if_contains(kAnyOf)) {
      if (!any_of_value->is_array())
        throw qorv_core::TypeError(fmt::format("Expected 'anyOf' of property '{}' to be a list.", std::string_view(key)));
      boost::json::array any_of_schema;
      for (auto& member : any_of_value->get_array()) {
        if (!is_null_alternative(as_map(member, "an 'anyOf' member"))) any_of_schema.push_back(member);
      }
      // With one alternative left, the "anyOf" wrapper goes and the alternative's keys move up:
      // {"anyOf": [{"type": "integer"}, {"type": "null"}], "title": "Age"} becomes {"title":
      // "Age", "type": "integer"}. An "anyOf" that held a single non-null member from the start is
      // flattened too.
      if (any_of_schema.size() == 1) {
        boost::json::object only = std::move(any_of_schema.front().get_object());
        // stable_erase keeps the remaining keys in order, where a plain erase would move the last
        // key into the gap.
        property.stable_erase(kAnyOf);
        // On a name clash the alternative's value replaces the property's own.
        for (auto& [member_key, member_value] : only) property[member_key] = std::move(member_value);
      } else {
        *any_of_value = std::move(any_of_schema);
      }
    }
    // Comes after the merge so that a default brought in by the alternative is dropped as well.
    property.stable_erase(kDefault);
    required.emplace_back(key);
  }
  // Replaces any earlier list: every property is now required, in the order of "properties".
  schema[kRequired] = std::move(required);
  schema[kAdditionalProperties] = false;
  return schema;
}

// Children are handled before their parent, so an alternative is already strict when the parent
// merges it into a property. Works by recursion, one call per nested schema object.
boost::json::object& _make_strict_json_schema(boost::json::object& schema) {
  // Skips subschemas that are not objects, such as true; one directly under "properties" still
  // makes the parent's own step throw.
  auto visit = [](boost::json::value& sub) {
    if (sub.is_object()) _make_strict_json_schema(sub.get_object());
  };
  for (std::string_view key : {std::string_view("$defs"), std::string_view("definitions"), kProperties})
    if (auto* map = schema.if_contains(key); map != nullptr && map->is_object())
      for (auto& entry : map->get_object()) visit(entry.value());
  for (std::string_view key : {kAnyOf, std::string_view("oneOf"), std::string_view("allOf"),
                               std::string_view("prefixItems")})
    if (auto* list = schema.if_contains(key); list != nullptr && list->is_array())
      for (auto& sub : list->get_array()) visit(sub);
  // Only a single schema under "items" is followed; an array there is skipped by visit.
  if (auto* items = schema.if_contains("items")) visit(*items);
  return _handle_json_schema_optional_field(schema);
}

// Keeps letters, digits, "_" and "-", turns other characters into "_" and stops at 64 characters.
// "Café Menu" gives "Caf__Menu": one "_" for the two bytes of "é", one for the space.
std::string _response_schema_name(const boost::json::object& schema) {
  constexpr std::size_t kMaxLength = 64;
  std::string name;
  if (const auto* title = schema.if_contains(kTitle); title != nullptr && title->is_string()) {
    for (const char c : std::string_view(title->get_string())) {
      if (name.size() == kMaxLength) break;
      const auto u = static_cast<unsigned char>(c);
      // A UTF-8 sequence becomes one "_": its continuation bytes are skipped.
      if ((u & 0xC0) == 0x80) continue;
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
      name.push_back(allowed ? c : '_');
    }
  }
  return name.empty() ? std::string("response_schema") : name;
}

qorv_core::Tool _create_response_schema_tool(const schema::ResponseSchema& response_schema) {
  const boost::json::object& schema_dict = std::holds_alternative<schema::RecordType>(response_schema)
                                               ? std::get<schema::RecordType>(response_schema).json_schema
                                               : std::get<boost::json::object>(response_schema);
  const auto* title = schema_dict.if_contains(kTitle);
  // An empty title passes this check; the tool is then named "response_schema" and has an empty
  // description.
  if (title == nullptr || !title->is_string())
    throw qorv_core::ValueError("The response schema has no 'title' text to name the response schema tool.");
  qorv_core::Tool tool;
  // A title is kept as the name when the services' name rule allows it, and made to fit otherwise.
  tool.name = _response_schema_name(schema_dict);
  // The description keeps the full title, including whatever the name had to replace or cut.
  tool.description = std::string(title->get_string());
  tool.input_schema = schema_dict;
  return tool;
}

}  // namespace qorv_zavodizod::lm_invoker
