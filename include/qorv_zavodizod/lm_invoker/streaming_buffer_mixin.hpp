// Assembly of a provider's interleaved text, thinking and tool-call deltas into output items,
// with the start and end events of text and thinking blocks.
#pragma once

#include <string_view>

#include "qorv_core/task.hpp"
#include "qorv_zavodizod/schema/config.hpp"
#include "qorv_zavodizod/schema/lm_output.hpp"
#include "qorv_zavodizod/schema/stream_buffer.hpp"

namespace qorv_zavodizod::output_transformer {
class OutputTransformerChain;
}

namespace qorv_zavodizod::lm_invoker::mixin {

// Keys of a buffered tool call: {"id": ..., "function": {"name": ..., "arguments": "<json>"}}.
struct Key {
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view FUNCTION_NAME = "name";
  static constexpr std::string_view FUNCTION_ARGUMENTS = "arguments";
  static constexpr std::string_view ID = "id";
};

// Second base of streaming invokers. It keeps no state: everything it changes lives in the
// buffer and output passed in. Events go out through the call's output transformer chain.
class StreamingBufferMixin {
 public:
  virtual ~StreamingBufferMixin() = default;

 protected:
  // The host's thinking configuration; a thinking block is flushed only while it is enabled.
  virtual const qorv_zavodizod::schema::ThinkingConfig& thinking() const = 0;

  // Closes the open block of another type (thinking, then text, then tool-call flush), sets the
  // new type with an empty id, and opens a text or thinking block with a fresh UUID and its start
  // event. Switching to the type already open does nothing.
  qorv_core::Task<void> _switch_buffer(std::string_view type_, qorv_zavodizod::schema::StreamBuffer& buffer,
                                       qorv_zavodizod::schema::LMOutput& output,
                                       output_transformer::OutputTransformerChain& streamer);

  // Thinking block with gathered thinking, while thinking is enabled: end event, Thinking item,
  // thinking emptied.
  virtual qorv_core::Task<void> _flush_thinking_buffer(qorv_zavodizod::schema::StreamBuffer& buffer,
                                                       qorv_zavodizod::schema::LMOutput& output,
                                                       output_transformer::OutputTransformerChain& streamer);
  // Text block with gathered text: end event, text item, text emptied.
  virtual qorv_core::Task<void> _flush_text_buffer(qorv_zavodizod::schema::StreamBuffer& buffer,
                                                   qorv_zavodizod::schema::LMOutput& output,
                                                   output_transformer::OutputTransformerChain& streamer);
  // Tool-call block with a gathered call: ToolCall item from the id, function name and JSON
  // arguments; the map is emptied in place. A missing key, malformed or empty arguments text, or
  // arguments that are not a JSON object throw and leave the buffer as it was.
  virtual void _flush_tool_call_buffer(qorv_zavodizod::schema::StreamBuffer& buffer,
                                       qorv_zavodizod::schema::LMOutput& output);
};

}  // namespace qorv_zavodizod::lm_invoker::mixin

namespace qorv_zavodizod::lm_invoker {
using mixin::StreamingBufferMixin;
}
