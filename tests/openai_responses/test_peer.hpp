// Reaches the protected wire steps of the OpenAI Responses invokers for tests.
#pragma once

#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker {

// Forwards each call to a non-public step of the invoker, so that a test can check one step, such
// as message formatting or output parsing, by itself. The struct holds no state, and whatever a
// step changes stays in the invoker passed in. Access depends on the invoker naming this struct as
// a friend, so its name and namespace must stay in line with that declaration.
struct OpenAIResponsesTestPeer {
  using Invoker = OpenAILMInvoker;

  // The reference points at the invoker's own object, so it must not be used after the invoker is
  // gone.
  static const JsonObject& _builtin_config(const Invoker& invoker) { return invoker._builtin_config; }
  static JsonObject _format_response_schema(const schema::ResponseSchema& response_schema) {
    return Invoker::_format_response_schema(response_schema);
  }
  static JsonObject _format_native_tool(Invoker& invoker, const schema::NativeTool& tool) {
    return invoker._format_native_tool(tool);
  }
  // The messages come in by value and are moved on, so a caller that passes a named vector keeps
  // its own copy.
  static std::pair<std::vector<schema::Message>, JsonObject> _handle_system_message(
      Invoker& invoker, std::vector<schema::Message> messages) {
    return invoker._handle_system_message(std::move(messages));
  }
  static WireMessages _format_messages(Invoker& invoker, const std::vector<schema::Message>& messages) {
    return invoker._format_messages(messages);
  }
  static boost::json::value _parse_attachment(const Invoker& invoker, const schema::Attachment& content) {
    return invoker._parse_attachment(content);
  }
  static boost::json::value _parse_url_attachment(const Invoker& invoker,
                                                  const schema::attachment::URLAttachment& content) {
    return invoker._parse_url_attachment(content);
  }
  static schema::LMOutput _process_standard_output(Invoker& invoker, const boost::json::value& response) {
    return invoker._process_standard_output(response);
  }
};

}  // namespace qorv_zavodizod::lm_invoker
