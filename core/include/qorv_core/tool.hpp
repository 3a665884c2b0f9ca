// Tool record: a function tool the library runs itself when a model calls it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_core/task.hpp"

namespace qorv_core {

struct Tool {
  using Function = std::function<Task<boost::json::value>(const boost::json::object& arguments)>;

  std::string name;
  std::optional<std::string> description;
  // JSON schema of the arguments ("type": "object", "properties": {...}).
  boost::json::object input_schema = {{"type", "object"}, {"properties", boost::json::object{}}};
  Function func;

  // Runs the tool with its named arguments. A tool without a function fails.
  Task<boost::json::value> invoke(const boost::json::object& arguments) const;

  boost::json::object to_json() const;
};

// Record of a cited source.
struct Chunk {
  std::string id;
  std::string content;
  boost::json::object metadata;
  std::optional<double> score;

  boost::json::object to_json() const;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

}  // namespace qorv_core
