// Response-schema rewriting and checking, and streamed tool-call assembly, on arbitrary JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <boost/system/system_error.hpp>

#include <boost/json/parse.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/response_schema_tool.hpp"
#include "qorv_zavodizod/lm_invoker/streaming_buffer_mixin.hpp"
#include "qorv_zavodizod/lm_invoker/validation.hpp"

namespace {

namespace li = qorv_zavodizod::lm_invoker;
namespace s = qorv_zavodizod::schema;

// The smallest concrete mixin: thinking() answers with a default config, and the using-declaration
// lets the fuzz entry call the flush directly.
struct Host : li::StreamingBufferMixin {
  s::ThinkingConfig config;
  const s::ThinkingConfig& thinking() const override { return config; }
  using StreamingBufferMixin::_flush_tool_call_buffer;
};

// Takes the schema by value because the helper changes it in place, while the caller goes on to
// use its own parsed object.
void rewrite(boost::json::object schema) {
  // Noted before the rewrite, which may change the schema. A schema without properties counts as
  // well formed.
  bool well_formed = true;
  if (const auto* properties = schema.if_contains("properties")) {
    well_formed = properties->is_object();
  }
  try {
    li::_handle_json_schema_optional_field(schema);
  } catch (const qorv_core::TypeError&) {
    // A TypeError is accepted for whatever schema raised it; the checks below apply to a rewrite
    // that returned.
    return;
  }
  if (!well_formed) std::abort();
  if (const auto* properties = schema.if_contains("properties")) {
    // Every property is required, in order, and nothing else is allowed.
    const auto& required = schema.at("required").as_array();
    if (required.size() != properties->as_object().size()) std::abort();
    if (schema.at("additionalProperties") != false) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  Host host;
  s::StreamBuffer buffer;
  s::LMOutput output;
  buffer.type = std::string(s::StreamBufferType::TOOL_CALL);
  // The fuzz text goes in as the raw arguments string, whether or not it is JSON.
  buffer.tool_call = qorv_zavodizod::utils::AnyMap{
      {"id", "c"}, {"function", qorv_zavodizod::utils::AnyMap{{"name", "t"}, {"arguments", text}}}};
  try {
    host._flush_tool_call_buffer(buffer, output);
    // A flush that returns must have done both halves: added one call and emptied the buffer.
    if (output.tool_calls().size() != 1 || !buffer.tool_call.empty()) std::abort();
  } catch (const boost::system::system_error&) {
  } catch (const qorv_core::ValueErrorKind&) {
  }
  // This also holds after an exception: a call must not be in the output and still in the buffer,
  // where a later flush could add it again.
  if (!output.outputs.empty() && !buffer.tool_call.empty()) std::abort();

  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(text, ec);
  if (ec || !parsed.is_object()) return 0;
  rewrite(parsed.as_object());
  try {
    // The check and the tool builder have separate try blocks, so a schema refused here still
    // reaches the builder.
    li::_validate_response_schema(s::ResponseSchema(parsed.as_object()));
  } catch (const qorv_core::ValueErrorKind&) {
  }
  try {
    (void)li::_create_response_schema_tool(s::ResponseSchema(parsed.as_object()));
  } catch (const qorv_core::ValueError&) {
  }
  return 0;
}
