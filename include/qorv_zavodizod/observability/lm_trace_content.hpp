// Opt-in capture of language-model call content onto spans: the capture settings, the
// per-invocation trace context, and the setter that writes content, usage and response metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "qorv_core/capture.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/observability/otel/trace.hpp"
#include "qorv_zavodizod/schema/lm_output.hpp"
#include "qorv_zavodizod/schema/message.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"
#include "qorv_zavodizod/utils/validation.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::observability::lm_trace_content {

using qorv_core::DEFAULT_MAX_ATTRIBUTE_BYTES;

// What content of a language-model call is written onto its span. Every flag is off by default.
struct LMTraceContentConfig : qorv_core::ContentCaptureConfig {
  bool system_instructions = false;
  bool tool_definitions = false;
  bool input_text = false;
  bool input_tool_calls = false;
  bool input_tool_results = false;
  bool input_attachments = false;
  bool output_text = false;
  bool output_structured = false;
  bool output_thinking = false;
  bool output_tool_calls = false;
  bool output_attachments = false;
  bool output_citations = false;
  bool output_code_exec_results = false;
  bool output_mcp_calls = false;

  bool has_input_capture_enabled() const noexcept {
    return input_text || input_tool_calls || input_tool_results || input_attachments;
  }
  bool has_output_capture_enabled() const noexcept {
    return output_text || output_structured || output_thinking || output_tool_calls || output_attachments ||
           output_citations || output_code_exec_results || output_mcp_calls;
  }

  // From a map of field values; unknown keys, non-boolean flags and a non-integer
  // max_attribute_bytes fail with utils::ValidationError.
  static std::shared_ptr<const LMTraceContentConfig> from_json(const boost::json::object& fields);
  static std::shared_ptr<const LMTraceContentConfig> model_validate(const utils::AnyMap& fields);
};

using LMTraceContentConfigPtr = std::shared_ptr<const LMTraceContentConfig>;

// The accessors of the "lm_trace_content" capture domain (registered on first use and at load).
const qorv_core::CaptureAccessors<LMTraceContentConfig>& lm_trace_content_accessors();

// Replaces the process-wide configuration.
void configure_lm_trace_content(LMTraceContentConfigPtr config);
// The configuration in force in `context`: its innermost scope for the domain, else the process-wide one.
LMTraceContentConfigPtr get_lm_trace_content_config(const qorv_core::CaptureContext& context = {});
// A context in which get_lm_trace_content_config returns `config`.
qorv_core::CaptureContext override_lm_trace_content(const qorv_core::CaptureContext& context,
                                                    LMTraceContentConfigPtr config);

// One invocation's tracing state, shared by all its model calls. Immutable.
class LMTraceContext {
 public:
  // A null trace_config fails with utils::ValidationError.
  LMTraceContext(utils::TraceAttributes trace_attributes, LMTraceContentConfigPtr trace_config,
                 std::optional<std::string> system_instruction = std::nullopt);

  const utils::TraceAttributes& trace_attributes() const noexcept { return trace_attributes_; }
  const LMTraceContentConfig& trace_config() const noexcept { return *trace_config_; }
  const LMTraceContentConfigPtr& trace_config_ptr() const noexcept { return trace_config_; }
  const std::optional<std::string>& system_instruction() const noexcept { return system_instruction_; }

 private:
  utils::TraceAttributes trace_attributes_;
  LMTraceContentConfigPtr trace_config_;
  std::optional<std::string> system_instruction_;
};

// Prefixes of MIME types that name their own modality.
inline constexpr std::string_view SPECIFIC_MODALITY_PREFIXES[] = {"image", "audio", "video"};

// Writes one language-model call's content, usage and response metadata onto its span. Capturing
// never fails the call: unrepresentable parts are skipped with a warning, whole attributes that
// cannot be written are left out with an error-level entry.
class LMSpanAttributeSetter {
 public:
  explicit LMSpanAttributeSetter(std::shared_ptr<const qorv_core::Logger> logger);

  void set_system_instructions(otel::Span& span, const LMTraceContext& trace_context,
                               const std::vector<qorv_zavodizod::schema::Message>& messages) const;
  void set_tool_definitions(otel::Span& span, const LMTraceContext& trace_context,
                            const std::vector<qorv_zavodizod::schema::LMTool>& tools) const;
  void set_input_content(otel::Span& span, const LMTraceContext& trace_context,
                         const std::vector<qorv_zavodizod::schema::Message>& messages) const;
  void set_output_content(otel::Span& span, const LMTraceContext& trace_context, const qorv_zavodizod::schema::LMOutput& output) const;
  void set_usage(otel::Span& span, const qorv_zavodizod::schema::LMOutput& output) const;
  void set_response_metadata(otel::Span& span, const qorv_zavodizod::schema::LMOutput& output) const;

  void _set_content_attribute(otel::Span& span, std::string_view attribute, const LMTraceContentConfig& config,
                              const utils::ValueList& content) const;

  // Canonical forms (maps in member order).
  utils::ValueList _format_input_message(const qorv_zavodizod::schema::Message& message, const LMTraceContentConfig& config) const;
  std::optional<utils::AnyMap> _format_input_item(const qorv_zavodizod::schema::MessageContent& item,
                                                  const LMTraceContentConfig& config) const;
  std::optional<utils::AnyMap> _format_output_item(const qorv_zavodizod::schema::LMOutputItem& item,
                                                   const LMTraceContentConfig& config) const;
  utils::AnyMap _format_tool_definition(const qorv_zavodizod::schema::LMTool& tool) const;
  static utils::AnyMap _format_tool_call(const qorv_zavodizod::schema::ToolCall& tool_call);
  static utils::AnyMap _format_tool_result(const qorv_zavodizod::schema::ToolResult& tool_result);
  static utils::AnyMap _format_attachment(const qorv_zavodizod::schema::Attachment& attachment);
  static utils::AnyMap _format_code_exec_result(const qorv_zavodizod::schema::CodeExecResult& result);
  static utils::AnyMap _format_generic_part(std::string_view type_, utils::AnyMap output);
  static std::string _resolve_finish_reason(const qorv_zavodizod::schema::LMOutput& output);

  // Compact JSON ("," and ":", no whitespace, non-ASCII as itself, insertion order, NaN/Infinity
  // tokens). Throws ZavodizodValueError when the UTF-8 text is longer than the limit; an object
  // leaf fails with qorv_core::TypeError.
  static std::string _serialize_json(const utils::Value& content,
                                     std::optional<std::int64_t> max_attribute_bytes = std::nullopt);

 private:
  std::shared_ptr<const qorv_core::Logger> _logger;
};

}  // namespace qorv_zavodizod::observability::lm_trace_content
