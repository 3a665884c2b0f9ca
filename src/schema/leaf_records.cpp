// ToolCall, ToolResult, Thinking, CodeExecResult and MCPCall.
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/schema/code_exec_result.hpp"
#include "qorv_zavodizod/schema/mcp.hpp"
#include "qorv_zavodizod/schema/thinking.hpp"
#include "qorv_zavodizod/schema/tool_call.hpp"
#include "qorv_zavodizod/schema/tool_result.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "schema/record_text.hpp"

namespace qorv_zavodizod::schema {
namespace {

namespace py = qorv_core::pyrepr;
namespace conv = utils::conv;
using utils::AnyMap;
using utils::RecordReader;
using utils::Value;

// Absent text shows as None and empty text as a pair of quotes, so the two can be told apart.
std::string opt_text_repr(const std::optional<std::string>& text) {
  return text ? py::quote(*text) : std::string(py::kNone);
}

// Text keys are guaranteed by AnyMap; any value is accepted.
AnyMap args_map(const Value& v) { return conv::map(v); }

// One field list feeds both repr() and str(), so a field added here shows up in both, in this
// order. The optional data is shown as bytes and not as quoted text.
detail::FieldReprs tool_call_fields(const ToolCall& c) {
  return {{"id", py::quote(c.id)},
          {"name", py::quote(c.name)},
          {"args", c.args.repr()},
          {"data", c.data ? py::bytes_repr(*c.data) : std::string(py::kNone)}};
}

detail::FieldReprs tool_result_fields(const ToolResult& r) {
  return {{"id", py::quote(r.id)}, {"output", py::quote(r.output)}};
}

detail::FieldReprs thinking_fields(const Thinking& t) {
  return {{"id", py::quote(t.id)}, {"thinking", py::quote(t.thinking)}, {"type", py::quote(t.type)},
          {"data", py::quote(t.data)}};
}

// The variant holds either text or an attachment pointer, so std::get cannot fail once the text
// case is ruled out.
std::string exec_output_repr(const CodeExecOutput& item) {
  if (const auto* text = std::get_if<std::string>(&item)) return py::quote(*text);
  return detail::attachment_repr(std::get<AttachmentPtr>(item));
}

// Each output item is rendered first, because list_repr() joins texts that are already in their
// final form.
detail::FieldReprs code_exec_fields(const CodeExecResult& r) {
  std::vector<std::string> items;
  for (const auto& item : r.output) items.push_back(exec_output_repr(item));
  return {{"id", py::quote(r.id)}, {"code", py::quote(r.code)}, {"output", py::list_repr(items)}};
}

detail::FieldReprs mcp_fields(const MCPCall& c) {
  return {{"id", py::quote(c.id)},
          {"server_name", py::quote(c.server_name)},
          {"tool_name", py::quote(c.tool_name)},
          {"args", c.args.repr()},
          {"output", opt_text_repr(c.output)}};
}

// Tries the accepted forms in turn: text, a value that already holds an attachment, then a map
// describing one. An empty pointer from attachment_from_value() means "not an attachment" and lets
// the map case run.
CodeExecOutput exec_output_from_value(const Value& v) {
  if (v.is_string()) return v.as_string();
  if (auto attachment = attachment_from_value(v)) return attachment;
  if (v.is_map()) return detail::attachment_from_map(v.as_map());
  throw qorv_core::ValueError("Input should be a valid string or Attachment, got " + v.kind_name());
}

}  // namespace

// ---- ToolCall ----

ToolCall ToolCall::model_validate(const AnyMap& data) {
  // Fields are read straight into the record, which is returned only if finish() does not throw.
  // The three required fields must be present, while data may be absent or null.
  RecordReader r("ToolCall", data);
  ToolCall c;
  r.field("id", c.id, conv::string, RecordReader::required);
  r.field("name", c.name, conv::string, RecordReader::required);
  r.field("args", c.args, args_map, RecordReader::required);
  r.nullable("data", c.data, conv::string);
  r.finish();
  return c;
}

std::string ToolCall::repr() const { return detail::record_repr("ToolCall", tool_call_fields(*this)); }
std::string ToolCall::str() const { return detail::record_str(tool_call_fields(*this)); }

// ---- ToolResult ----

ToolResult ToolResult::model_validate(const AnyMap& data) {
  RecordReader r("ToolResult", data);
  ToolResult t;
  r.field("id", t.id, conv::string, RecordReader::required);
  r.field("output", t.output, conv::string, RecordReader::required);
  r.finish();
  return t;
}

std::string ToolResult::repr() const { return detail::record_repr("ToolResult", tool_result_fields(*this)); }
std::string ToolResult::str() const { return detail::record_str(tool_result_fields(*this)); }

// ---- Thinking ----

Thinking Thinking::model_validate(const AnyMap& data) {
  RecordReader r("Thinking", data);
  // No field is required, so a key that is absent leaves the member's default in place.
  Thinking t;
  r.field("id", t.id, conv::string);
  r.field("thinking", t.thinking, conv::string);
  r.field("type", t.type, conv::string);
  r.field("data", t.data, conv::string);
  r.finish();
  return t;
}

std::string Thinking::repr() const { return detail::record_repr("Thinking", thinking_fields(*this)); }
std::string Thinking::str() const { return detail::record_str(thinking_fields(*this)); }

// ---- CodeExecResult ----

CodeExecResult CodeExecResult::model_validate(const AnyMap& data) {
  RecordReader r("CodeExecResult", data);
  CodeExecResult c;
  r.field("id", c.id, conv::string);
  r.field("code", c.code, conv::string);
  // An absent output leaves the list at its default.
  if (const Value* v = r.raw("output")) {
    r.guard("output", [&] {
      // Items are gathered in a local list and moved over at the end, so a bad item cannot leave
      // c.output half filled.
      std::vector<CodeExecOutput> items;
      for (const auto& item : conv::list(*v)) items.push_back(exec_output_from_value(item));
      c.output = std::move(items);
    });
  }
  r.finish();
  return c;
}

// Text items stay text and attachments are expanded into their field maps, which keeps the order
// of output.
AnyMap CodeExecResult::field_map() const {
  utils::ValueList items;
  for (const auto& item : output) {
    if (const auto* text = std::get_if<std::string>(&item))
      items.emplace_back(*text);
    else
      items.push_back(detail::attachment_field_map(std::get<AttachmentPtr>(item)));
  }
  return AnyMap{{"id", id}, {"code", code}, {"output", std::move(items)}};
}

std::string CodeExecResult::repr() const { return detail::record_repr("CodeExecResult", code_exec_fields(*this)); }
std::string CodeExecResult::str() const { return detail::record_str(code_exec_fields(*this)); }

bool operator==(const CodeExecResult& a, const CodeExecResult& b) {
  // The sizes must match before the loop, as it indexes b.output with positions taken from
  // a.output.
  if (a.id != b.id || a.code != b.code || a.output.size() != b.output.size()) return false;
  for (std::size_t i = 0; i < a.output.size(); ++i) {
    const auto& x = a.output[i];
    const auto& y = b.output[i];
    // Both items must hold the same alternative before std::get is used, since asking for the
    // wrong one throws. Text against an attachment is therefore unequal.
    if (x.index() != y.index()) return false;
    // Attachments go through attachment_equal() because comparing the pointers would only tell
    // whether both are the same object.
    if (x.index() == 0 ? std::get<0>(x) != std::get<0>(y) : !detail::attachment_equal(std::get<1>(x), std::get<1>(y)))
      return false;
  }
  return true;
}

// ---- MCPCall ----

MCPCall MCPCall::model_validate(const AnyMap& data) {
  RecordReader r("MCPCall", data);
  // All fields are optional here, args included, whereas ToolCall requires its args. A null output
  // is accepted and leaves the optional empty.
  MCPCall c;
  r.field("id", c.id, conv::string);
  r.field("server_name", c.server_name, conv::string);
  r.field("tool_name", c.tool_name, conv::string);
  r.field("args", c.args, args_map);
  r.nullable("output", c.output, conv::string);
  r.finish();
  return c;
}

AnyMap MCPCall::field_map() const {
  // The output key is present even without a result and then holds null, which model_validate()
  // reads back as an absent output.
  return AnyMap{{"id", id},
                {"server_name", server_name},
                {"tool_name", tool_name},
                {"args", args},
                {"output", output ? Value(*output) : Value()}};
}

std::string MCPCall::repr() const { return detail::record_repr("MCPCall", mcp_fields(*this)); }
std::string MCPCall::str() const { return detail::record_str(mcp_fields(*this)); }

}  // namespace qorv_zavodizod::schema
