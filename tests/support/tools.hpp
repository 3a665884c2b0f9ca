// Tools the invoker tests offer to models.
#pragma once

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_core/tool.hpp"

namespace qorv_test {

// get_weather(city, days?, unit? = "C") answering "Sunny in <city>".
inline qorv_core::Tool weather_tool() {
  namespace json = boost::json;
  qorv_core::Tool tool;
  tool.name = "get_weather";
  tool.description = "Current weather of a city.";
  tool.input_schema = {{"type", "object"},
                       {"properties",
                        {{"city", {{"type", "string"}}},
                         {"days", {{"type", "integer"}}},
                         {"unit", {{"type", "string"}, {"default", "C"}}}}},
                       {"required", json::array{"city"}}};
  tool.func = [](const json::object& args) -> qorv_core::Task<json::value> {
    const json::value* city = args.if_contains("city");
    co_return json::value(city != nullptr && city->is_string() ? "Sunny in " + std::string(city->get_string())
                                                               : std::string("Sunny"));
  };
  return tool;
}

// get_time() without parameters or function.
inline qorv_core::Tool time_tool() {
  qorv_core::Tool tool;
  tool.name = "get_time";
  tool.description = "Current time.";
  return tool;
}

}  // namespace qorv_test
