/*
 * Runs tool functions as coroutines and turns tools and chunks into JSON. Tool::invoke passes its
 * arguments to func, whose call operator awaits the stored body; calls without a context use an
 * empty one.
 */
#include "qorv_core/tool.hpp"

#include "qorv_core/exceptions.hpp"

namespace qorv_core {

// Taking both parameters by value keeps them in the coroutine frame until the body finishes.
Task<boost::json::value> ToolFunction::operator()(boost::json::object arguments, CallContext context) const {
  co_return co_await body_(arguments, context);
}

Task<boost::json::value> ToolFunction::operator()(boost::json::object arguments) const {
  // A named local, so that it outlives every suspension of the body.
  const CallContext none;
  co_return co_await body_(arguments, none);
}

Task<boost::json::value> Tool::invoke(boost::json::object arguments) const {
  co_return co_await invoke(std::move(arguments), CallContext{});
}

Task<boost::json::value> Tool::invoke(boost::json::object arguments, CallContext context) const {
  // Thrown inside the coroutine, so the error reaches the caller through the task.
  if (!func) throw RuntimeError("Tool '" + name + "' has no function to run.");
  co_return co_await func(std::move(arguments), std::move(context));
}

boost::json::object Tool::to_json() const {
  boost::json::object o;
  o["name"] = name;
  // A missing description is written as null, so the key is always there.
  o["description"] = description ? boost::json::value(*description) : boost::json::value(nullptr);
  o["input_schema"] = input_schema;
  return o;
}

boost::json::object Chunk::to_json() const {
  boost::json::object o;
  o["id"] = id;
  o["content"] = content;
  o["metadata"] = metadata;
  // Null keeps a missing score apart from a score of 0.
  o["score"] = score ? boost::json::value(*score) : boost::json::value(nullptr);
  return o;
}

}  // namespace qorv_core
