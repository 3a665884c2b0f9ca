// The per-kind content hooks of a language-model invoker and the form of a structured output.
#pragma once

#include <string>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_zavodizod/schema/records/message.hpp"
#include "qorv_zavodizod/schema/records/type_alias.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema::attachment {
class URLAttachment;
}

namespace qorv_zavodizod::lm_invoker {

// A structured output in the response schema's form: the map, or the record of a record type.
using StructuredOutput = std::variant<utils::AnyMap, qorv_zavodizod::schema::RecordPtr>;

// Per-kind hooks that turn one message content into a provider's form. The base hooks refuse
// their kind with ZavodizodValueError; a provider overrides the kinds its format accepts.
class ContentParseHooks {
 public:
  virtual ~ContentParseHooks() = default;

  // URL attachments, other attachments, tool calls, tool results and thinking go to their hooks
  // in that order of tests; everything else goes to _parse_text, the only hook given `kwargs`.
  boost::json::value _parse_content(const qorv_zavodizod::schema::MessageContent& content,
                                    const boost::json::object& kwargs = {}) const;

  virtual boost::json::value _parse_attachment(const qorv_zavodizod::schema::Attachment& content) const;
  virtual boost::json::value _parse_url_attachment(
      const qorv_zavodizod::schema::attachment::URLAttachment& content) const;
  virtual boost::json::value _parse_tool_call(const qorv_zavodizod::schema::ToolCall& content) const;
  virtual boost::json::value _parse_tool_result(const qorv_zavodizod::schema::ToolResult& content) const;
  virtual boost::json::value _parse_thinking(const qorv_zavodizod::schema::Thinking& content) const;
  virtual boost::json::value _parse_text(const std::string& content, const boost::json::object& kwargs) const;
};

}  // namespace qorv_zavodizod::lm_invoker
