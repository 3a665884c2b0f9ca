// Pieces the Chat Completions invokers share inside the library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/schema/tool_call.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::lm_invoker::chat_completions {

// A ToolCall from one wire tool call: id, function name and strictly parsed arguments (blank or
// absent argument text gives no arguments).
qorv_zavodizod::schema::ToolCall wire_tool_call(const boost::json::object& call);

// Builder factories (named settings to invoker).
std::shared_ptr<BaseLMInvoker> build_deepseek(utils::AnyMap settings);
std::shared_ptr<BaseLMInvoker> build_sea_lion(utils::AnyMap settings);
std::shared_ptr<BaseLMInvoker> build_snowflake(utils::AnyMap settings);

}  // namespace qorv_zavodizod::lm_invoker::chat_completions
