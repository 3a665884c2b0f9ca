#include "qorv_core/tool.hpp"

#include "qorv_core/exceptions.hpp"

namespace qorv_core {

Task<boost::json::value> Tool::invoke(const boost::json::object& arguments) const {
  if (!func) throw RuntimeError("Tool '" + name + "' has no function to run.");
  co_return co_await func(arguments);
}

boost::json::object Tool::to_json() const {
  boost::json::object o;
  o["name"] = name;
  o["description"] = description ? boost::json::value(*description) : boost::json::value(nullptr);
  o["input_schema"] = input_schema;
  return o;
}

boost::json::object Chunk::to_json() const {
  boost::json::object o;
  o["id"] = id;
  o["content"] = content;
  o["metadata"] = metadata;
  o["score"] = score ? boost::json::value(*score) : boost::json::value(nullptr);
  return o;
}

}  // namespace qorv_core
