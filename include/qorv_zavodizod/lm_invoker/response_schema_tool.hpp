// Response schemas for providers without native structured output or with a strict schema mode.
#pragma once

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

// A tool named and described by the schema's "title" whose input schema is the response schema
// (a record type's own schema, or the map itself). Throws qorv_core::ValueError when the schema
// has no text "title".
qorv_core::Tool _create_response_schema_tool(const schema::ResponseSchema& response_schema);

}  // namespace qorv_zavodizod::lm_invoker
