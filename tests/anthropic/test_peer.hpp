// Reaches the protected wire steps of AnthropicLMInvoker for tests.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <utility>
#include <vector>

#include "qorv_zavodizod/lm_invoker/anthropic_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker {

// Each member only forwards to the invoker step it names, so the tests run the real code. A struct
// outside the class hierarchy can reach protected members only if the invoker names it as a
// friend, so the two names must change together.
struct AnthropicTestPeer {
  using Invoker = AnthropicLMInvoker;

  // Returns a reference into the invoker, so it must not outlive that object.
  static const JsonObject& builtin_config(const Invoker& invoker) { return invoker._builtin_config; }
  static std::pair<std::vector<schema::Message>, JsonObject> handle_system_message(
      Invoker& invoker, std::vector<schema::Message> messages) {
    return invoker._handle_system_message(std::move(messages));
  }
  static WireMessages format_messages(Invoker& invoker, const std::vector<schema::Message>& messages) {
    return invoker._format_messages(messages);
  }
  static JsonObject format_native_tool(const schema::NativeTool& tool) { return Invoker::_format_native_tool(tool); }
  static schema::LMOutput& postprocess(schema::LMOutput& output) { return Invoker::_postprocess_output(output); }
  // Not a coroutine itself: it hands on the invoker's task, so keep the invoker and the message
  // alive until that task has finished.
  static qorv_core::Task<schema::LMOutput> process_standard_output(const Invoker& invoker,
                                                                   const boost::json::value& message) {
    return invoker._process_standard_output(message);
  }
};

}  // namespace qorv_zavodizod::lm_invoker
