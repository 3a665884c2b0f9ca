// Base of tool selectors: narrow the already-authorised candidate tools of one language-model
// request to those the request needs. A selector only filters: it runs no tool and changes no
// invoker.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/schema/message.hpp"

namespace qorv_zavodizod::tool_selector {

class BaseToolSelector {
 public:
  virtual ~BaseToolSelector() = default;
  BaseToolSelector(const BaseToolSelector&) = delete;
  BaseToolSelector& operator=(const BaseToolSelector&) = delete;

  // The candidates the request needs, in input order. `max_tools` bounds their number.
  virtual qorv_core::Task<std::vector<qorv_core::Tool>> select(std::vector<schema::Message> messages,
                                                               std::vector<qorv_core::Tool> tools,
                                                               std::optional<std::int64_t> max_tools = std::nullopt) = 0;
  // The same inside the caller's context: the spans the selection starts are children of
  // context.span. The default leaves the context out and calls select.
  virtual qorv_core::Task<std::vector<qorv_core::Tool>> select_in_context(std::vector<schema::Message> messages,
                                                                          std::vector<qorv_core::Tool> tools,
                                                                          std::optional<std::int64_t> max_tools,
                                                                          qorv_core::CallContext context);
  // A boolean or a fractional cap is refused at compile time.
  template <class B>
    requires(std::same_as<B, bool> || std::floating_point<B>)
  qorv_core::Task<std::vector<qorv_core::Tool>> select(std::vector<schema::Message>, std::vector<qorv_core::Tool>,
                                                       B) = delete;

  // Throws ZavodizodValueError, checking in this order: a cap below 1; candidates without
  // messages; two candidates of the same name (compared as exact text).
  static void _validate_input(const std::vector<schema::Message>& messages, const std::vector<qorv_core::Tool>& tools,
                              std::optional<std::int64_t> max_tools);

 protected:
  // Logs the beta notice through a logger named `class_name` (the concrete class).
  explicit BaseToolSelector(std::string_view class_name);

  std::shared_ptr<qorv_core::Logger> _logger;
};

}  // namespace qorv_zavodizod::tool_selector
