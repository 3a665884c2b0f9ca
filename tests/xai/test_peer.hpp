// Reaches the protected wire steps of XAILMInvoker for tests.
#pragma once

#include <boost/json/object.hpp>
#include <vector>

#include "qorv_zavodizod/lm_invoker/xai_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker {

struct XAITestPeer {
  static WireMessages format_messages(XAILMInvoker& invoker, const std::vector<schema::Message>& messages) {
    return invoker._format_messages(messages);
  }
  static std::optional<boost::json::object> format_native_tool(const schema::NativeTool& tool) {
    return XAILMInvoker::_format_native_tool(tool);
  }
  static boost::json::object format_response_schema(const schema::ResponseSchema& schema) {
    return XAILMInvoker::_format_response_schema(schema);
  }
  static schema::LMOutput process_standard_output(const XAILMInvoker& invoker, const boost::json::object& result) {
    return invoker._process_standard_output(result);
  }
};

}  // namespace qorv_zavodizod::lm_invoker
