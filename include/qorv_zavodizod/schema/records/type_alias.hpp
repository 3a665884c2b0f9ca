// Named forms shared by several packages: message contents, tools, response schemas,
// embedding contents, vectors and decision values.
// The light form of schema/type_alias.hpp (which also brings native_tool.hpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/schema/records/native_tool.hpp"
#include "qorv_zavodizod/schema/thinking.hpp"
#include "qorv_zavodizod/schema/tool_call.hpp"
#include "qorv_zavodizod/schema/tool_result.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

namespace attachment {
class Attachment;
}
using attachment::Attachment;
// Attachments are shared and keep their own kind (URL and uploaded attachments derive from it).
using AttachmentPtr = std::shared_ptr<Attachment>;

// One item of a message: text, attachment, tool call, tool result or thinking.
using MessageContent = std::variant<std::string, AttachmentPtr, ToolCall, ToolResult, Thinking>;

// A record instance of any type (a structured output in record form).
class RecordBase {
 public:
  virtual ~RecordBase() = default;
  // Type name, "(", fields as name=value, ")".
  virtual std::string repr() const = 0;
  // Fields in declaration order.
  virtual utils::AnyMap field_map() const = 0;
};
using RecordPtr = std::shared_ptr<const RecordBase>;

// A record type usable as a response schema: its JSON schema and a converter from a map.
struct RecordType {
  std::string name;
  boost::json::object json_schema;
  std::function<RecordPtr(const utils::AnyMap&)> from_map;
};

// A tool for a language-model invoker: a tool the library runs, a native tool, a native tool
// type text, or a native tool configuration map ("type" plus options).
using LMTool = std::variant<qorv_core::Tool, NativeTool, std::string, utils::AnyMap>;

// The shape asked of a structured output: a JSON schema map or a record type.
using ResponseSchema = std::variant<boost::json::object, RecordType>;

// One part of a multi-part embedding item.
using EMContentPart = std::variant<std::string, AttachmentPtr>;
// One item to embed: text, attachment (URL attachments included) or parts embedded together.
using EMContent = std::variant<std::string, AttachmentPtr, std::vector<EMContentPart>>;

// One embedding.
using Vector = std::vector<double>;

// Value of decision requests and answers: None, bool, integer, real, text, an attachment (an
// object leaf of an attachment kind), a map of DMValue or a list of DMValue.
using DMValue = utils::Value;

// True when the value is an object leaf holding an attachment of any kind.
bool is_attachment_value(const utils::Value& value);
// The attachment held by an object leaf, or null.
AttachmentPtr attachment_from_value(const utils::Value& value);
// An object leaf holding the attachment, keeping its own kind.
utils::Value attachment_value(AttachmentPtr attachment);
// Throws qorv_core::ValueError unless the value (recursively) is a DMValue.
void check_dm_value(const utils::Value& value);

}  // namespace qorv_zavodizod::schema
