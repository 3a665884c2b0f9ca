/*
 * Reads typed values out of provider JSON and keeps a few shared rules in one place. There are two
 * styles: field, text_field and as_int answer with null or none when a value does not fit, while
 * required_field, required_text and int_field throw an error naming the field. The MIME helpers
 * follow the same split, with one message builder for the throwing helper here and for callers
 * that throw by themselves. Pointers, references and string views returned here refer into the
 * caller's data, which must outlive them.
 */
#include "wire.hpp"

#include <limits>
#include <string>

#include "provider_clients/api_errors.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::lm_invoker::wire {

namespace json = boost::json;

const json::value* field(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

const json::value* field(const json::value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return field(object->get_object(), key);
}

std::optional<std::string_view> text_field(const json::object& object, std::string_view key) {
  const json::value* value = field(object, key);
  if (value == nullptr || !value->is_string() || value->get_string().empty()) return std::nullopt;
  return std::string_view(value->get_string());
}

const json::value& required_field(const json::value& object, std::string_view key) {
  // Looks the member up directly rather than through field, so a JSON null counts as present and
  // is returned; required_text depends on that to turn it into an empty text. A value that is no
  // object is reported like a missing member.
  const json::value* value = object.is_object() ? object.get_object().if_contains(key) : nullptr;
  if (value == nullptr)
    throw exceptions::ZavodizodValueError("The provider response lacks the field " + qorv_core::pyrepr::quote(key) +
                                          ". Check the endpoint's compatibility and retry.");
  return *value;
}

std::string required_text(const json::value& object, std::string_view key) {
  const json::value& value = required_field(object, key);
  if (value.is_null()) return {};
  if (!value.is_string())
    throw exceptions::ZavodizodTypeError("The provider response field " + qorv_core::pyrepr::quote(key) +
                                         " is not a text. Check the endpoint's compatibility and retry.");
  return std::string(value.get_string());
}

std::optional<std::int64_t> as_int(const json::value& value) {
  if (value.is_int64()) return value.get_int64();
  // The cast keeps the comparison unsigned. 9223372036854775807 still converts, while
  // 9223372036854775808 gives none instead of wrapping to a negative number.
  if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value.get_uint64());
  return std::nullopt;
}

std::optional<std::int64_t> int_field(const json::value* object, std::string_view key) {
  const json::value* value = field(object, key);
  if (value == nullptr) return std::nullopt;
  if (auto number = as_int(*value)) return number;
  throw exceptions::ZavodizodTypeError("The provider response field " + qorv_core::pyrepr::quote(key) +
                                       " is not an integer. Check the endpoint's compatibility and retry.");
}

std::optional<std::string_view> find_major_mime_type(std::string_view mime_type) {
  const auto slash = mime_type.find('/');
  // "image/png" gives "image"; "image" and "a/b/c" give none. The parts may be empty: "/png" gives
  // an empty view rather than none.
  if (slash == std::string_view::npos || mime_type.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  return mime_type.substr(0, slash);
}

std::string invalid_mime_type_message(std::string_view mime_type) {
  return "Invalid MIME type " + qorv_core::pyrepr::quote(mime_type) +
         ". Use a MIME type of the form type/subtype and retry.";
}

std::string_view major_mime_type(std::string_view mime_type) {
  if (auto major = find_major_mime_type(mime_type)) return *major;
  throw exceptions::ZavodizodValueError(invalid_mime_type_message(mime_type));
}

bool has_response_schema(const std::optional<schema::ResponseSchema>& response_schema) {
  return response_schema &&
         !(std::holds_alternative<json::object>(*response_schema) && std::get<json::object>(*response_schema).empty());
}

utils::OpenAIEmbeddedError masked_embedded_error(const utils::OpenAIEmbeddedError& error,
                                                 std::span<const std::string> credentials) {
  std::string message = error.what();
  provider_clients::mask_credentials(message, credentials);
  // Masking works on copies, so the caller's error keeps its text. A null body has nothing to mask
  // and is passed on as null.
  utils::Value body = error.body;
  if (!body.is_null()) {
    boost::json::value payload = body.to_json();
    provider_clients::mask_credentials(payload, credentials);
    body = utils::Value(payload);
  }
  return utils::OpenAIEmbeddedError(std::move(message), error.code, error.status_code, std::move(body));
}

}  // namespace qorv_zavodizod::lm_invoker::wire
