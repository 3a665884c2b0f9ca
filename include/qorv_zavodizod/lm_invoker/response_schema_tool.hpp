// Response schemas for providers without native structured output or with a strict schema mode.
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"

namespace qorv_zavodizod::lm_invoker {

// Rewrites one object level of a JSON schema in place so that it has no optional fields: null
// alternatives and defaults are removed from each property, every property becomes required and
// no other properties are allowed. A schema without "properties" is left as it is. Nested
// schemas are not visited. Returns `schema`. A malformed level (properties or anyOf members that
// are not maps) throws qorv_core::TypeError.
boost::json::object& _handle_json_schema_optional_field(boost::json::object& schema);

// Rewrites a JSON schema in place for strict structured output: every object level with
// "properties" (the top level, definitions, nested properties, array items and alternatives)
// gets the treatment of _handle_json_schema_optional_field. Returns `schema`.
boost::json::object& _make_strict_json_schema(boost::json::object& schema);

// The name a response format carries: the schema's "title" with every character outside
// [a-zA-Z0-9_-] replaced by "_" and cut to 64 characters; "response_schema" when the schema has
// no text title or the title is empty.
std::string _response_schema_name(const boost::json::object& schema);

// A tool named and described by the schema's "title" whose input schema is the response schema
// (a record type's own schema, or the map itself). Throws qorv_core::ValueError when the schema
// has no text "title".
qorv_core::Tool _create_response_schema_tool(const qorv_zavodizod::schema::ResponseSchema& response_schema);

}  // namespace qorv_zavodizod::lm_invoker
