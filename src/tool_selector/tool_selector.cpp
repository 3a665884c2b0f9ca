/*
 * Supplies what tool selectors share: a logger named after the concrete class, a beta notice on
 * construction, default entry points and input checks. The default select_in_context forwards to
 * select, which throws here, so a selector has to provide its own selection. The input checks run
 * when a selector calls them; neither default entry point does so.
 */
#include "qorv_zavodizod/tool_selector/tool_selector.hpp"

#include <set>
#include <string>

#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::tool_selector {

BaseToolSelector::BaseToolSelector(std::string_view class_name)
    : _logger(qorv_core::LoggerManager{}.get_logger(std::string(class_name))) {
  _logger->info(
      "The 'ToolSelector' module is currently in beta and may be subject to changes in the future.\n"
      "Please exercise caution when using it in production environments.");
}

// The co_return after the throw is never reached, but it makes this function a coroutine, so the
// exception travels through the task.
qorv_core::Task<std::vector<qorv_core::Tool>> BaseToolSelector::select(std::vector<schema::Message> /*messages*/,
                                                                       std::vector<qorv_core::Tool> /*tools*/,
                                                                       std::optional<std::int64_t> /*max_tools*/) {
  throw exceptions::ZavodizodNotImplementedError();
  co_return std::vector<qorv_core::Tool>{};
}

// Drops the context, as select has no parameter for it.
qorv_core::Task<std::vector<qorv_core::Tool>> BaseToolSelector::select_in_context(
    std::vector<schema::Message> messages, std::vector<qorv_core::Tool> tools, std::optional<std::int64_t> max_tools,
    qorv_core::CallContext /*context*/) {
  co_return co_await select(std::move(messages), std::move(tools), max_tools);
}

void BaseToolSelector::_validate_input(const std::vector<schema::Message>& messages,
                                       const std::vector<qorv_core::Tool>& tools,
                                       std::optional<std::int64_t> max_tools) {
  if (max_tools && *max_tools < 1)
    throw exceptions::ZavodizodValueError("max_tools must be a positive integer. Set a value of 1 or more.");
  if (!tools.empty() && messages.empty())
    throw exceptions::ZavodizodValueError(
        "messages must not be empty when candidate tools are provided. Add the complete LM input and retry.");
  // The views point into the names held by `tools`, which outlives this set.
  std::set<std::string_view> names;
  for (const auto& tool : tools)
    if (!names.insert(tool.name).second)
      throw exceptions::ZavodizodValueError("Candidate tool names must be unique. Rename duplicates and retry.");
}

}  // namespace qorv_zavodizod::tool_selector
