// The result of one language-model invocation: ordered typed items plus usage and details.
// The light form of schema/lm_output.hpp (which also brings code_exec_result.hpp, type_alias.hpp).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/schema/records/code_exec_result.hpp"
#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/schema/mcp.hpp"
#include "qorv_zavodizod/schema/thinking.hpp"
#include "qorv_zavodizod/schema/token_usage.hpp"
#include "qorv_zavodizod/schema/tool_call.hpp"
#include "qorv_zavodizod/schema/records/type_alias.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

// Payload of an output item. A citation is a qorv_core::Chunk.
using LMOutputData = std::variant<std::string, utils::AnyMap, RecordPtr, AttachmentPtr, ToolCall, Thinking,
                                  qorv_core::Chunk, CodeExecResult, MCPCall>;

// Debug text form of a payload.
std::string output_data_repr(const LMOutputData& data);
// A payload from a dynamic value: a text, a map, or an object leaf of a payload kind (a
// RecordBase, an attachment, a ToolCall, Thinking, Chunk, CodeExecResult or MCPCall).
// Throws qorv_core::ValueError for anything else (None, numbers, lists ...).
LMOutputData output_data_from_value(const utils::Value& value);

struct LMOutputItem {
  // Any text; the builders store an LMOutputType value. Nothing ties it to the payload's kind.
  std::string type;
  LMOutputData output;

  // Reads "type" (text) and "output" (see output_data_from_value), both required.
  static LMOutputItem model_validate(const utils::AnyMap& data);

  // LMOutputItem(type='text', output='Hello')
  std::string repr() const;
  std::string str() const { return repr(); }

  friend bool operator==(const LMOutputItem& a, const LMOutputItem& b);
};

struct LMOutput {
  std::vector<LMOutputItem> outputs;
  std::optional<TokenUsage> token_usage;
  // Seconds.
  std::optional<double> duration;
  utils::AnyMap finish_details;
  utils::AnyMap metadata;

  // Payload accessors. The typed list accessors return the payloads of their items that hold the
  // accessor's kind; payloads(type) returns every payload of that type as stored.
  std::vector<LMOutputData> payloads(std::string_view type) const;
  // The first "text" item's payload: a text as it is, any other payload kind in its text form;
  // "" when there is none.
  std::string text() const;
  std::vector<std::string> texts() const;
  // The first "structured" item's payload, or none.
  std::optional<LMOutputData> structured_output() const;
  std::vector<LMOutputData> structured_outputs() const;
  std::vector<AttachmentPtr> attachments() const;
  std::vector<ToolCall> tool_calls() const;
  std::vector<Thinking> thinkings() const;
  std::vector<qorv_core::Chunk> citations() const;
  std::vector<CodeExecResult> code_exec_results() const;
  std::vector<MCPCall> mcp_calls() const;

  // Chainable builders: one payload or a list of them, appended as items of their type.
  LMOutput& add_text(LMOutputData text);
  LMOutput& add_text(std::vector<LMOutputData> texts);
  LMOutput& add_structured(LMOutputData structured);
  LMOutput& add_structured(std::vector<LMOutputData> structured);
  LMOutput& add_attachment(LMOutputData attachment);
  LMOutput& add_attachment(std::vector<LMOutputData> attachments);
  LMOutput& add_tool_call(LMOutputData tool_call);
  LMOutput& add_tool_call(std::vector<LMOutputData> tool_calls);
  LMOutput& add_thinking(LMOutputData thinking);
  LMOutput& add_thinking(std::vector<LMOutputData> thinkings);
  LMOutput& add_citation(LMOutputData citation);
  LMOutput& add_citation(std::vector<LMOutputData> citations);
  LMOutput& add_code_exec_result(LMOutputData result);
  LMOutput& add_code_exec_result(std::vector<LMOutputData> results);
  LMOutput& add_mcp_call(LMOutputData mcp_call);
  LMOutput& add_mcp_call(std::vector<LMOutputData> mcp_calls);

  LMOutput& _add_output(LMOutputType type_, LMOutputData output);
  LMOutput& _add_output(LMOutputType type_, std::vector<LMOutputData> output);
  // Dynamic road: a list is taken element by element, any other value as one element. Every
  // element is checked before any is appended; a failure throws utils::ValidationError naming
  // `output` and leaves the record unchanged.
  LMOutput& _add_output(LMOutputType type_, const utils::Value& output);

  // Multi-line form; "LMOutput()" when nothing is set.
  std::string repr() const;
  std::string str() const { return repr(); }

  friend bool operator==(const LMOutput& a, const LMOutput& b);
};

}  // namespace qorv_zavodizod::schema
