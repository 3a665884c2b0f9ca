/*
 * Reshapes a conversation before it is written in a provider's wire form, checks structured
 * output, and sends each content item to the hook for its kind. Splitting off the system message
 * and joining neighbouring tool results both work on typed messages and return new lists.
 * ContentParseHooks::_parse_content then handles one item at a time and picks a hook from the type
 * it holds. The default hooks throw, so a derived class supports a kind by overriding its hook.
 */
#include "qorv_zavodizod/lm_invoker/formatting.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"

namespace qorv_zavodizod::lm_invoker {

using exceptions::ZavodizodValueError;
using schema::Message;
using schema::MessageRole;

// Looks at the first content of the first message and nowhere else. A system message further down
// the list, or one that starts with something other than text, yields nothing.
std::optional<std::string> _get_system_message(const std::vector<Message>& messages) {
  if (messages.empty()) return std::nullopt;
  const Message& first = messages.front();
  if (first.role != MessageRole::SYSTEM || first.contents.empty()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&first.contents.front())) return *text;
  return std::nullopt;
}

std::optional<std::string> _get_system_message(const schema::LMInput& messages) {
  if (const auto* list = std::get_if<std::vector<Message>>(&messages)) return _get_system_message(*list);
  return std::nullopt;
}

std::pair<std::vector<Message>, std::optional<std::string>> _separate_system_message(std::vector<Message> messages) {
  std::optional<std::string> system_message = _get_system_message(messages);
  if (!system_message) return {std::move(messages), std::nullopt};
  if (messages.size() > 1) {
    messages.erase(messages.begin());
    return {std::move(messages), std::move(system_message)};
  }
  // A lone system message is resent as a user message, since removing it would leave an empty
  // conversation. [SYSTEM "Be brief"] gives [USER "Be brief"] and no system text, while [SYSTEM
  // "A", USER "B"] gives [USER "B"] and "A".
  std::vector<Message> only;
  only.push_back(Message::user(schema::MessageContent(std::move(*system_message))));
  return {std::move(only), std::nullopt};
}

namespace {
// The role is not consulted. A message with no contents also passes, because all_of is true for an
// empty range; merging it adds nothing.
bool is_tool_result_message(const Message& message) {
  return std::all_of(message.contents.begin(), message.contents.end(),
                     [](const schema::MessageContent& c) { return std::holds_alternative<schema::ToolResult>(c); });
}

// Name of a value's kind as the dynamic language prints it.
std::string value_type_name(const utils::Value& value) {
  // Indexed by the position of the active alternative, so the order must follow the variant behind
  // utils::Value. An alternative added there needs a name at the same position here.
  static constexpr const char* names[] = {"NoneType", "bool", "int", "float", "str", "list", "dict", "object", "int"};
  if (value.is_object()) {
    const auto& object = std::get<utils::Value::Object>(value.storage());
    std::string name = qorv_core::demangled_type_name(*object.type);
    // Searching backwards from the first '<' keeps namespaces inside template arguments:
    // "a::Box<b::C>" becomes "Box<b::C>". Without a '<', find returns npos and the whole name is
    // searched.
    auto cut = name.rfind("::", name.find('<'));
    return cut == std::string::npos ? name : name.substr(cut + 2);
  }
  return names[value.storage().index()];
}
}  // namespace

// Joins runs of neighbouring tool-result messages into the first message of the run, which keeps
// its role. Results R1 and R2, then a user text, then R3 become three messages: R1 with R2, the
// text, and R3 alone.
std::vector<Message> _merge_adjacent_tool_result_messages(const std::vector<Message>& messages) {
  std::vector<Message> merged_messages;
  merged_messages.reserve(messages.size());
  bool previous_message_was_tool_result = false;
  for (const Message& message : messages) {
    const bool current_message_is_tool_result = is_tool_result_message(message);
    if (previous_message_was_tool_result && current_message_is_tool_result) {
      // back() exists here, because the flag is set after an earlier message has been pushed or
      // merged.
      auto& contents = merged_messages.back().contents;
      contents.insert(contents.end(), message.contents.begin(), message.contents.end());
    } else {
      merged_messages.push_back(message);
    }
    previous_message_was_tool_result = current_message_is_tool_result;
  }
  return merged_messages;
}

StructuredOutput _extract_structured_output(const utils::Value& structured_output,
                                            const std::optional<schema::ResponseSchema>& response_schema) {
  // This check comes first because as_map is called on both paths below.
  if (!structured_output.is_map()) {
    throw exceptions::ZavodizodTypeError(fmt::format(
        "Expected structured_output to be a dictionary, got {}. Return a dictionary as the structured output and "
        "retry.",
        value_type_name(structured_output)));
  }
  // Just a record type converts the map into its own object. With a plain JSON schema, or none,
  // the map is returned as it came and is not compared with the schema.
  if (response_schema) {
    if (const auto* record_type = std::get_if<schema::RecordType>(&*response_schema)) {
      if (!record_type->from_map)
        throw qorv_core::TypeError(fmt::format("Record type '{}' has no converter.", record_type->name));
      return record_type->from_map(structured_output.as_map());
    }
  }
  return structured_output.as_map();
}

bool _has_native_tool(const std::vector<schema::NativeTool>& native_tools, schema::NativeToolType tool_type) {
  return std::any_of(native_tools.begin(), native_tools.end(),
                     [&](const schema::NativeTool& tool) { return tool.type == tool_type; });
}

boost::json::value ContentParseHooks::_parse_content(const schema::MessageContent& content,
                                                     const boost::json::object& kwargs) const {
  if (const auto* attachment = std::get_if<schema::AttachmentPtr>(&content)) {
    if (*attachment) {
      // The URL test has to come before the general hook, since a URLAttachment is also an
      // Attachment and would otherwise be handled as an ordinary one.
      if (const auto* url = dynamic_cast<const schema::attachment::URLAttachment*>(attachment->get()))
        return _parse_url_attachment(*url);
      return _parse_attachment(**attachment);
    }
  } else if (const auto* tool_call = std::get_if<schema::ToolCall>(&content)) {
    return _parse_tool_call(*tool_call);
  } else if (const auto* tool_result = std::get_if<schema::ToolResult>(&content)) {
    return _parse_tool_result(*tool_result);
  } else if (const auto* thinking = std::get_if<schema::Thinking>(&content)) {
    return _parse_thinking(*thinking);
  } else if (const auto* text = std::get_if<std::string>(&content)) {
    // kwargs reach the text hook alone; the other hooks take just the content.
    return _parse_text(*text, kwargs);
  }
  // A null attachment is no content kind: it falls to the text hook as an empty text.
  return _parse_text(std::string(), kwargs);
}

boost::json::value ContentParseHooks::_parse_attachment(const schema::Attachment&) const {
  throw ZavodizodValueError("Attachments are not supported here. Use a supported content type and retry.");
}
boost::json::value ContentParseHooks::_parse_url_attachment(const schema::attachment::URLAttachment&) const {
  throw ZavodizodValueError("URL attachments are not supported. Use a supported content type and retry.");
}
boost::json::value ContentParseHooks::_parse_tool_call(const schema::ToolCall&) const {
  throw ZavodizodValueError("Tool calls are not supported here. Use a supported content type and retry.");
}
boost::json::value ContentParseHooks::_parse_tool_result(const schema::ToolResult&) const {
  throw ZavodizodValueError("Tool results are not supported here. Use a supported content type and retry.");
}
boost::json::value ContentParseHooks::_parse_thinking(const schema::Thinking&) const {
  throw ZavodizodValueError("Thinking content is not supported here. Use a supported content type and retry.");
}
boost::json::value ContentParseHooks::_parse_text(const std::string&, const boost::json::object&) const {
  throw ZavodizodValueError("Text is not supported here. Use a supported content type and retry.");
}

}  // namespace qorv_zavodizod::lm_invoker
