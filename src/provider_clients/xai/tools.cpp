// Request builders of the xAI client in the protocol's JSON form.
#include <boost/json/serialize.hpp>

#include "provider_clients/xai/client.hpp"
#include "qorv_core/json_dumps.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::provider_clients::xai {

namespace json = boost::json;
using utils::AnyMap;

namespace tools_detail {

// Unknown option names end here, so a misspelt option fails loudly instead of being dropped from
// the request.
[[noreturn]] void unexpected(std::string_view tool, std::string_view option) {
  throw exceptions::ZavodizodTypeError(std::string(tool) + "() got an unexpected keyword argument '" +
                                       std::string(option) + "'");
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

}  // namespace tools_detail

using namespace tools_detail;

// The parameter schema travels as JSON text in a string field, not as a nested object.
json::object function_tool(std::string_view name, std::string_view description, const json::value& parameters) {
  return {{"function", json::object{{"name", name},
                                    {"description", description},
                                    {"parameters", json::serialize(parameters)}}}};
}

json::object code_execution_tool(const AnyMap& options) {
  // No option is accepted: the loop throws on its first entry, so only an empty map gets past it.
  for (const auto& [name, value] : options) unexpected("code_execution", name);
  return {{"code_execution", json::object{}}};
}

// Options prefixed with user_location_ are regrouped in one nested object: user_location_city ends
// up as city inside user_location. The suffix must be one of the four listed, so user_location_zip
// is refused like any unknown name.
json::object web_search_tool(const AnyMap& options) {
  json::object search;
  json::object location;
  static constexpr std::string_view kLocation = "user_location_";
  for (const auto& [name, value] : options) {
    if (one_of(name, {"excluded_domains", "allowed_domains", "enable_image_understanding", "enable_image_search"})) {
      search[name] = value.to_json();
    } else if (name.rfind(kLocation, 0) == 0 &&
               one_of(std::string_view(name).substr(kLocation.size()), {"country", "city", "region", "timezone"})) {
      location[name.substr(kLocation.size())] = value.to_json();
    } else {
      unexpected("web_search", name);
    }
  }
  // The key is left out when no location option was given, rather than sent as an empty object.
  if (!location.empty()) search["user_location"] = std::move(location);
  return {{"web_search", std::move(search)}};
}

// A plain date is recognised by its length alone: a string of ten characters, as in YYYY-MM-DD,
// gets the time suffix, while strings of another length and other kinds of value pass through
// unchanged.
json::object x_search_tool(const AnyMap& options) {
  json::object search;
  for (const auto& [name, value] : options) {
    if (!one_of(name, {"from_date", "to_date", "allowed_x_handles", "excluded_x_handles", "enable_image_understanding",
                       "enable_video_understanding"}))
      unexpected("x_search", name);
    // A plain date means its midnight in UTC; the protocol takes RFC 3339 timestamps.
    if ((name == "from_date" || name == "to_date") && value.is_string() && value.as_string().size() == 10)
      search[name] = value.as_string() + "T00:00:00Z";
    else
      search[name] = value.to_json();
  }
  return {{"x_search", std::move(search)}};
}

// The schema is embedded as JSON text, like the parameters in function_tool, but written by
// json_dumps.
json::object json_schema_response_format(const json::value& schema) {
  return {{"format_type", "FORMAT_TYPE_JSON_SCHEMA"}, {"schema", qorv_core::json_dumps(schema)}};
}

}  // namespace qorv_zavodizod::provider_clients::xai
