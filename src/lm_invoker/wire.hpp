// Reading and checking wire values, one rule per kind, for every invoker.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_zavodizod/schema/type_alias.hpp"
#include "qorv_zavodizod/utils/openai.hpp"

namespace qorv_zavodizod::lm_invoker::wire {

// A member that is present and not null, else null.
const boost::json::value* field(const boost::json::object& object, std::string_view key);
// As above on a value that may be absent or not an object (null then).
const boost::json::value* field(const boost::json::value* object, std::string_view key);

// A non-empty text member, else none.
std::optional<std::string_view> text_field(const boost::json::object& object, std::string_view key);

// Direct access, for members a well-formed response always has: an absent member is a
// ZavodizodValueError naming it. required_text: a null counts as the empty text, any other
// non-text is a ZavodizodTypeError.
const boost::json::value& required_field(const boost::json::value& object, std::string_view key);
std::string required_text(const boost::json::value& object, std::string_view key);

// The integer rule: a JSON integer (int64, or uint64 within int64's range) is read as is; a
// floating number, even an integral one, is not an integer and is never truncated.
// as_int: none for anything that is not an integer.
std::optional<std::int64_t> as_int(const boost::json::value& value);
// An integer member of `object`: none when the object or the member is absent or null;
// ZavodizodTypeError naming the member when it holds anything but an integer.
std::optional<std::int64_t> int_field(const boost::json::value* object, std::string_view key);

// The top-level type of a "type/subtype" MIME type; none unless it has exactly one "/".
std::optional<std::string_view> find_major_mime_type(std::string_view mime_type);
// The one message for a MIME type of another form.
std::string invalid_mime_type_message(std::string_view mime_type);
// As find_major_mime_type; ZavodizodValueError with that message instead of none.
std::string_view major_mime_type(std::string_view mime_type);

// A response schema is set: present and not an empty JSON schema map.
bool has_response_schema(const std::optional<qorv_zavodizod::schema::ResponseSchema>& response_schema);

// The embedded error with every credential masked in its message and payload: a provider may echo
// the request's key back in the error it reports.
utils::OpenAIEmbeddedError masked_embedded_error(const utils::OpenAIEmbeddedError& error,
                                                 std::span<const std::string> credentials);

}  // namespace qorv_zavodizod::lm_invoker::wire
