// Reaches the protected wire steps of the Chat Completions family for tests.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker {

// Forwards to the protected wire steps of OpenAIChatCompletionsLMInvoker, so a test can run one
// step without a server. The struct does not derive from the invoker, so its access rests on the
// invoker naming it a friend; renaming or moving it breaks that. The tool and schema formatters
// need no instance, while the other steps run on the invoker passed in.
struct ChatCompletionsTestPeer {
  using Invoker = OpenAIChatCompletionsLMInvoker;

  static boost::json::object _format_tool(const qorv_core::Tool& tool) { return Invoker::_format_tool(tool); }
  static boost::json::object _format_response_schema(const schema::ResponseSchema& response_schema) {
    return Invoker::_format_response_schema(response_schema);
  }
  static WireMessages _format_message(const Invoker& invoker, const schema::Message& message) {
    return invoker._format_message(message);
  }
  static schema::ToolCall& _normalize_tool_call(const Invoker& invoker, schema::ToolCall& tool_call) {
    return invoker._normalize_tool_call(tool_call);
  }
  static void _normalize_output_tool_calls(const Invoker& invoker, schema::LMOutput& output) {
    invoker._normalize_output_tool_calls(output);
  }
  // Takes the invoker by non-const reference, unlike the steps above.
  static schema::LMOutput _process_standard_output(Invoker& invoker, const boost::json::value& result) {
    return invoker._process_standard_output(result);
  }
};

}  // namespace qorv_zavodizod::lm_invoker
