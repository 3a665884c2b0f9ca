// Base of application components: a logger and one main entry run with named values.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_core/call_context.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"

namespace qorv_core {

class Component {
 public:
  using Entry = std::function<Task<boost::json::value>(const boost::json::object& kwargs)>;
  // An entry that also receives the caller's context (capture scope and current span).
  using ContextEntry =
      std::function<Task<boost::json::value>(const boost::json::object& kwargs, const CallContext& context)>;

  explicit Component(std::string_view logger_name = "Component");
  virtual ~Component() = default;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  // Runs the operation marked as main with the given named values. The task keeps its own copies, so
  // it may start after the caller's values are gone.
  Task<boost::json::value> run(boost::json::object kwargs = {});
  // The same inside the caller's context, which reaches an entry marked as a ContextEntry.
  Task<boost::json::value> run(boost::json::object kwargs, CallContext context);

  bool has_main() const noexcept { return static_cast<bool>(main_); }

 protected:
  // Marks the component's main entry; a class marks exactly one.
  void main(Entry entry);
  void main(ContextEntry entry) { main_ = std::move(entry); }

  std::shared_ptr<Logger> _logger;

 private:
  ContextEntry main_;
};

}  // namespace qorv_core
