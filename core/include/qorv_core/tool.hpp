// Tool record: a function tool the library runs itself when a model calls it.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_core/call_context.hpp"
#include "qorv_core/task.hpp"

namespace qorv_core {

// A tool's body: a callable taking the named arguments, or the named arguments and the context of
// the call running the tool (its capture scope and the caller's span), which a body that calls
// models hands on so that those calls keep the caller's capture settings and trace.
class ToolFunction {
 public:
  using WithContext =
      std::function<Task<boost::json::value>(const boost::json::object& arguments, const CallContext& context)>;

  ToolFunction() = default;
  ToolFunction(std::nullptr_t) {}
  template <class F>
    requires(!std::same_as<F, ToolFunction> &&
             std::is_invocable_r_v<Task<boost::json::value>, F&, const boost::json::object&, const CallContext&>)
  ToolFunction(F body) : body_(std::move(body)) {}
  template <class F>
    requires(!std::same_as<F, ToolFunction> &&
             !std::is_invocable_v<F&, const boost::json::object&, const CallContext&> &&
             std::is_invocable_r_v<Task<boost::json::value>, F&, const boost::json::object&>)
  ToolFunction(F body) {
    // An empty function pointer or wrapper (std::function) gives an empty tool. A captureless lambda also
    // converts to bool, through its function pointer, which is never null (g++ warns on that test).
    if constexpr (std::is_pointer_v<F> || std::is_member_pointer_v<F>) {
      if (body == nullptr) return;
    } else if constexpr (requires(const F& f) { f.operator bool(); }) {
      if (!static_cast<bool>(body)) return;
    }
    body_ = [body = std::move(body)](const boost::json::object& arguments, const CallContext&) mutable {
      return body(arguments);
    };
  }

  explicit operator bool() const noexcept { return static_cast<bool>(body_); }
  // Both throw std::bad_function_call when empty. The task keeps its own copies of the arguments and
  // the context, so it may start after the caller's values are gone.
  Task<boost::json::value> operator()(boost::json::object arguments, CallContext context) const;
  // Inside an empty context.
  Task<boost::json::value> operator()(boost::json::object arguments) const;

 private:
  WithContext body_;
};

struct Tool {
  using Function = ToolFunction;

  std::string name;
  std::optional<std::string> description;
  // JSON schema of the arguments ("type": "object", "properties": {...}).
  boost::json::object input_schema = {{"type", "object"}, {"properties", boost::json::object{}}};
  Function func;

  // Runs the tool with its named arguments. A tool without a function fails.
  Task<boost::json::value> invoke(boost::json::object arguments) const;
  // The same inside the given call context, which a body taking a context receives.
  Task<boost::json::value> invoke(boost::json::object arguments, CallContext context) const;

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
