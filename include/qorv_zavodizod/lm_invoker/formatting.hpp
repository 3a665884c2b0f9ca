// Helpers that provider invokers share when turning messages into requests and responses back
// into output: system text, tool-result merging, content dispatch, structured output.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_zavodizod/lm_invoker/content_parse_hooks.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/schema/lm_input.hpp"
#include "qorv_zavodizod/schema/message.hpp"
#include "qorv_zavodizod/schema/native_tool.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::lm_invoker {

// The text of the first content of a leading system message; none for a plain text, an empty
// list, a list of bare contents, or when the first message is not a system message whose first
// content is a text. Never throws.
std::optional<std::string> _get_system_message(const qorv_zavodizod::schema::LMInput& messages);
std::optional<std::string> _get_system_message(const std::vector<qorv_zavodizod::schema::Message>& messages);

// (the messages without a leading system message, its text); a lone system message becomes a
// user message holding its text and no system text is reported.
std::pair<std::vector<qorv_zavodizod::schema::Message>, std::optional<std::string>> _separate_system_message(
    std::vector<qorv_zavodizod::schema::Message> messages);

// Folds each run of consecutive messages whose contents are all tool results into the run's first
// message. The input is not changed.
std::vector<qorv_zavodizod::schema::Message> _merge_adjacent_tool_result_messages(
    const std::vector<qorv_zavodizod::schema::Message>& messages);

// Throws ZavodizodTypeError when the output is not a map; converts it with a record-type schema
// (its validation errors pass unchanged); returns the map otherwise.
StructuredOutput _extract_structured_output(
    const utils::Value& structured_output,
    const std::optional<qorv_zavodizod::schema::ResponseSchema>& response_schema);

// Whether a native tool of that type is configured.
bool _has_native_tool(const std::vector<qorv_zavodizod::schema::NativeTool>& native_tools,
                      qorv_zavodizod::schema::NativeToolType tool_type);

}  // namespace qorv_zavodizod::lm_invoker
