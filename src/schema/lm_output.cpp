/*
 * Builds, validates, compares and prints the result of a model call, kept as an ordered list of
 * items that each pair a type text with a variant payload. Payloads enter through the
 * `_add_output` overloads, which the `add_*` methods call with a fixed type, and leave through
 * accessors that filter `outputs` by that type. Loose values become payloads in
 * `output_data_from_value`, for single items as well as for the Value overload. Type text and
 * payload alternative are stored independently of each other, and adding an item does not check
 * that they fit.
 */
#include "qorv_zavodizod/schema/lm_output.hpp"

#include "qorv_core/pyrepr.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/schema/message.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "schema/record_text.hpp"

namespace qorv_zavodizod::schema {
namespace {

namespace py = qorv_core::pyrepr;
namespace conv = utils::conv;
using utils::AnyMap;
using utils::Value;

// Selects on two conditions, the type text and the alternative the variant holds, and leaves out
// an item that meets only the first without an error. A tool call item that holds a plain text is
// therefore absent from `tool_calls()`, while `payloads()` with the same type still returns it.
template <class T>
std::vector<T> payloads_of(const std::vector<LMOutputItem>& items, std::string_view type) {
  std::vector<T> out;
  for (const auto& item : items)
    if (item.type == type)
      if (const auto* p = std::get_if<T>(&item.output)) out.push_back(*p);
  return out;
}

// A payload as text: a text as it is, anything else in its debug text form.
std::string payload_text(const LMOutputData& data) {
  if (const auto* text = std::get_if<std::string>(&data)) return *text;
  return output_data_repr(data);
}

// Compares by content where the variant's own comparison would only compare record pointers.
bool data_equal(const LMOutputData& a, const LMOutputData& b) {
  // Must come first: the `std::get` calls below throw `std::bad_variant_access` if `b` holds
  // another alternative than `a`.
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<AttachmentPtr>(&a)) return detail::attachment_equal(*x, std::get<AttachmentPtr>(b));
  if (const auto* x = std::get_if<RecordPtr>(&a)) {
    const auto& y = std::get<RecordPtr>(b);
    // Settles the case of one shared record and that of two nulls. The next line then rejects a
    // single null, so both pointers can be dereferenced after it.
    if (*x == y) return true;
    if (!*x || !y) return false;
    const RecordBase& rx = **x;
    const RecordBase& ry = *y;
    // The types have to agree as well, so two records of different types are unequal even when
    // their field maps match.
    return typeid(rx) == typeid(ry) && rx.field_map() == ry.field_map();
  }
  return a == b;
}

// The conversion to JSON is tried only once `is_json` holds; metadata with any other value in it
// falls back to the map's own text form.
std::string metadata_repr(const AnyMap& metadata) {
  if (Value(metadata).is_json()) return qorv_core::get_value_repr(boost::json::value(metadata.to_json()));
  return metadata.repr();
}

}  // namespace

// Texts come out quoted here, unlike in `payload_text`, so a text payload can be told from the
// text form of another payload. A null record prints as the none constant instead of being
// dereferenced.
std::string output_data_repr(const LMOutputData& data) {
  return std::visit(
      [](const auto& d) -> std::string {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, std::string>)
          return py::quote(d);
        else if constexpr (std::is_same_v<T, AnyMap>)
          return d.repr();
        else if constexpr (std::is_same_v<T, RecordPtr>)
          return d ? d->repr() : std::string(py::kNone);
        else if constexpr (std::is_same_v<T, AttachmentPtr>)
          return detail::attachment_repr(d);
        else if constexpr (std::is_same_v<T, qorv_core::Chunk>)
          return detail::chunk_repr(d);
        else
          return d.repr();
      },
      data);
}

// Tries the alternatives in a fixed order and takes the first that fits. RecordBase comes last so
// that a value that also answers to a more specific type is stored under that type. Specific
// objects are copied out of the value, whereas a general record is kept by pointer. A value that
// fits nothing, such as a number, raises a ValueError naming its kind.
LMOutputData output_data_from_value(const Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_map()) return v.as_map();
  if (auto a = attachment_from_value(v)) return a;
  if (auto p = v.get_object<ToolCall>()) return *p;
  if (auto p = v.get_object<Thinking>()) return *p;
  if (auto p = v.get_object<qorv_core::Chunk>()) return *p;
  if (auto p = v.get_object<CodeExecResult>()) return *p;
  if (auto p = v.get_object<MCPCall>()) return *p;
  if (auto p = v.get_object<RecordBase>()) return RecordPtr(p);
  throw qorv_core::ValueError("Input should be a text, map, record, Attachment, ToolCall, Thinking, Chunk, "
                              "CodeExecResult or MCPCall, got " + v.kind_name());
}

// ---- LMOutputItem ----

LMOutputItem LMOutputItem::model_validate(const AnyMap& data) {
  utils::RecordReader r("LMOutputItem", data);
  std::string type;
  std::optional<LMOutputData> output;
  r.field("type", type, conv::string, utils::RecordReader::required);
  if (const Value* v = r.raw("output"))
    r.guard("output", [&] { output = output_data_from_value(*v); });
  else
    r.add_error("output", "Field required");
  // Has to run before `*output` is read: the optional is still empty when the key was missing or
  // its conversion failed, and the line below relies on this call not returning in those cases.
  r.finish();
  return LMOutputItem{std::move(type), std::move(*output)};
}

std::string LMOutputItem::repr() const {
  return detail::record_repr("LMOutputItem", {{"type", py::quote(type)}, {"output", output_data_repr(output)}});
}

// Goes through `data_equal`, and the comparison of whole `outputs` lists in LMOutput in turn uses
// this operator for its elements.
bool operator==(const LMOutputItem& a, const LMOutputItem& b) {
  return a.type == b.type && data_equal(a.output, b.output);
}

// ---- LMOutput ----

std::vector<LMOutputData> LMOutput::payloads(std::string_view type) const {
  // Looks at the type text alone and copies the whole variant, so an item is not dropped for
  // holding an unexpected alternative. The order of `outputs` is kept.
  std::vector<LMOutputData> out;
  for (const auto& item : outputs)
    if (item.type == type) out.push_back(item.output);
  return out;
}

// Returns the first text item even if it is empty, so an empty result may also mean that there is
// no text item. A payload that is not a text is given in its debug form, not skipped.
std::string LMOutput::text() const {
  for (const auto& item : outputs)
    if (item.type == LMOutputType::TEXT) return payload_text(item.output);
  return {};
}

// With the items text "a", thinking, text "b" this gives "a" and "b", where `text()` gives just
// "a". No text items give an empty list.
std::vector<std::string> LMOutput::texts() const {
  std::vector<std::string> out;
  for (const auto& item : outputs)
    if (item.type == LMOutputType::TEXT) out.push_back(payload_text(item.output));
  return out;
}

// Here a missing item is distinct from an empty payload: `std::nullopt` means that no item has the
// structured type.
std::optional<LMOutputData> LMOutput::structured_output() const {
  for (const auto& item : outputs)
    if (item.type == LMOutputType::STRUCTURED) return item.output;
  return std::nullopt;
}

// Uses `payloads` because a structured result may be a map, a record or another alternative, so
// there is no single payload type to extract.
std::vector<LMOutputData> LMOutput::structured_outputs() const { return payloads(LMOutputType::STRUCTURED); }
std::vector<AttachmentPtr> LMOutput::attachments() const {
  return payloads_of<AttachmentPtr>(outputs, LMOutputType::ATTACHMENT);
}
std::vector<ToolCall> LMOutput::tool_calls() const { return payloads_of<ToolCall>(outputs, LMOutputType::TOOL_CALL); }
std::vector<Thinking> LMOutput::thinkings() const { return payloads_of<Thinking>(outputs, LMOutputType::THINKING); }
std::vector<qorv_core::Chunk> LMOutput::citations() const {
  return payloads_of<qorv_core::Chunk>(outputs, LMOutputType::CITATION);
}
std::vector<CodeExecResult> LMOutput::code_exec_results() const {
  return payloads_of<CodeExecResult>(outputs, LMOutputType::CODE_EXEC_RESULT);
}
std::vector<MCPCall> LMOutput::mcp_calls() const { return payloads_of<MCPCall>(outputs, LMOutputType::MCP_CALL); }

LMOutput& LMOutput::_add_output(LMOutputType type_, LMOutputData output) {
  outputs.push_back(LMOutputItem{type_.str(), std::move(output)});
  return *this;
}

// Adds one item per element, in order, and moves the payloads out of the by-value list. An empty
// list adds nothing.
LMOutput& LMOutput::_add_output(LMOutputType type_, std::vector<LMOutputData> output) {
  outputs.reserve(outputs.size() + output.size());
  for (auto& o : output) outputs.push_back(LMOutputItem{type_.str(), std::move(o)});
  return *this;
}

// A list is spread into one item per element and any other value is treated as a list of one: the
// list "a", "b" adds two items, the text "a" adds one. Just the outer list is spread; an element
// is converted as it stands.
LMOutput& LMOutput::_add_output(LMOutputType type_, const Value& output) {
  const utils::ValueList elements = output.is_list() ? output.as_list() : utils::ValueList{output};
  // Items are collected here first and appended after all of them have converted. If the third of
  // three elements fails, `outputs` is unchanged instead of holding the first two.
  std::vector<LMOutputItem> items;
  items.reserve(elements.size());
  for (const auto& element : elements) {
    try {
      items.push_back(LMOutputItem{type_.str(), output_data_from_value(element)});
    } catch (const qorv_core::ValueError& e) {
      // Turns the conversion failure into a validation error on the `output` field, with an empty
      // text if the exception carries no message.
      throw utils::ValidationError("LMOutputItem", {{"output", e.message().value_or("")}});
    }
  }
  for (auto& item : items) outputs.push_back(std::move(item));
  return *this;
}

// Prints just the parts that are set, one per line, with four spaces before a part and eight
// before an item. With no parts at all the result is the one-line form `LMOutput()`.
std::string LMOutput::repr() const {
  std::vector<std::string> parts;
  if (!outputs.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (i > 0) joined += ",\n        ";
      joined += outputs[i].repr();
    }
    parts.push_back("outputs=[\n        " + joined + "\n    ]");
  }
  if (token_usage) parts.push_back("token_usage=" + token_usage->repr());
  // A duration of zero is left out just like a missing one.
  if (duration && *duration != 0.0) parts.push_back("duration=" + py::float_repr(*duration));
  if (!finish_details.empty()) parts.push_back("finish_details=" + finish_details.repr());
  if (!metadata.empty()) parts.push_back("metadata=" + metadata_repr(metadata));
  if (parts.empty()) return "LMOutput()";
  std::string out = "LMOutput(\n    ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ",\n    ";
    out += parts[i];
  }
  out += "\n)";
  return out;
}

// Stricter than the printed form: a duration of zero and a missing duration print alike but
// compare unequal.
bool operator==(const LMOutput& a, const LMOutput& b) {
  return a.outputs == b.outputs && a.token_usage == b.token_usage && a.duration == b.duration &&
         a.finish_details == b.finish_details && a.metadata == b.metadata;
}

// In this and the following pairs, the first overload adds one item and the second one item per
// element. The payload is not checked against the type, so a map passed as text is accepted and
// `text()` later returns its debug form.
LMOutput& LMOutput::add_text(LMOutputData text) { return _add_output(LMOutputType::TEXT, std::move(text)); }
LMOutput& LMOutput::add_text(std::vector<LMOutputData> texts) { return _add_output(LMOutputType::TEXT, std::move(texts)); }
LMOutput& LMOutput::add_structured(LMOutputData structured) { return _add_output(LMOutputType::STRUCTURED, std::move(structured)); }
LMOutput& LMOutput::add_structured(std::vector<LMOutputData> structured) { return _add_output(LMOutputType::STRUCTURED, std::move(structured)); }
LMOutput& LMOutput::add_attachment(LMOutputData attachment) { return _add_output(LMOutputType::ATTACHMENT, std::move(attachment)); }
LMOutput& LMOutput::add_attachment(std::vector<LMOutputData> attachments) { return _add_output(LMOutputType::ATTACHMENT, std::move(attachments)); }
LMOutput& LMOutput::add_tool_call(LMOutputData tool_call) { return _add_output(LMOutputType::TOOL_CALL, std::move(tool_call)); }
LMOutput& LMOutput::add_tool_call(std::vector<LMOutputData> tool_calls) { return _add_output(LMOutputType::TOOL_CALL, std::move(tool_calls)); }
LMOutput& LMOutput::add_thinking(LMOutputData thinking) { return _add_output(LMOutputType::THINKING, std::move(thinking)); }
LMOutput& LMOutput::add_thinking(std::vector<LMOutputData> thinkings) { return _add_output(LMOutputType::THINKING, std::move(thinkings)); }
LMOutput& LMOutput::add_citation(LMOutputData citation) { return _add_output(LMOutputType::CITATION, std::move(citation)); }
LMOutput& LMOutput::add_citation(std::vector<LMOutputData> citations) { return _add_output(LMOutputType::CITATION, std::move(citations)); }
LMOutput& LMOutput::add_code_exec_result(LMOutputData result) { return _add_output(LMOutputType::CODE_EXEC_RESULT, std::move(result)); }
LMOutput& LMOutput::add_code_exec_result(std::vector<LMOutputData> results) { return _add_output(LMOutputType::CODE_EXEC_RESULT, std::move(results)); }
LMOutput& LMOutput::add_mcp_call(LMOutputData mcp_call) { return _add_output(LMOutputType::MCP_CALL, std::move(mcp_call)); }
LMOutput& LMOutput::add_mcp_call(std::vector<LMOutputData> mcp_calls) { return _add_output(LMOutputType::MCP_CALL, std::move(mcp_calls)); }

}  // namespace qorv_zavodizod::schema
