// Lenient JSON reader for model output: well-formed JSON comes back as the strict parser
// reads it; malformed JSON is repaired where it can be.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/json/value.hpp>

#include "qorv_core/exceptions.hpp"

namespace qorv_zavodizod::json_repair {

// Input nested deeper than the configured bound.
class JsonRepairError : public qorv_core::BaseError, public qorv_core::ValueErrorKind {
  QORV_CORE_ERROR_BODY(JsonRepairError, qorv_core::BaseError)
};

struct RepairOptions {
  // Deepest nesting of arrays and objects accepted; deeper input raises JsonRepairError.
  std::size_t max_depth = 512;
};

// Reads `text` as JSON. Well-formed JSON gives exactly the strict parser's value. Otherwise the
// reader repairs, in this order of concern:
//   - a Markdown code fence around the value (its content is read),
//   - prose before the first '{' or '[' and after the value ends,
//   - trailing or missing commas, missing colons,
//   - single-quoted strings and keys, unquoted keys, unquoted words as strings,
//   - missing closing brackets and quotes, mismatched closing brackets,
//   - the literals True/False/None, NaN, Infinity and -Infinity (kept as non-finite doubles).
// Text that holds no value at all gives the empty string. Runs in time linear in the input.
boost::json::value repair_json(std::string_view text, const RepairOptions& options = {});

}  // namespace qorv_zavodizod::json_repair
