/*
 * Records what a model call was given and what it returned as span attributes, with content
 * written as JSON text. The configuration is held behind shared accessors, and an LMTraceContext
 * carries one configuration plus the system instruction to the content setters. Those check the
 * capture flags, turn items into small maps through the _format_ methods, try each part on its
 * own, and pass the surviving list to _set_content_attribute. Content that cannot be written is
 * logged and left out, while cancellation is rethrown. Usage and response metadata go straight to
 * the span and do not depend on the flags.
 */
#include "qorv_zavodizod/observability/lm_trace_content.hpp"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "qorv_core/concurrency.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/task.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/observability/schema.hpp"
#include "qorv_zavodizod/observability/tracing.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::observability::lm_trace_content {

using schema::InputType;
using schema::Key;
using schema::OutputType;
using tracing::SpanAttribute;
using utils::AnyMap;
using utils::Value;
using utils::ValueList;
namespace zs = qorv_zavodizod::schema;

// --- Configuration --------------------------------------------------------------------------------

std::shared_ptr<const LMTraceContentConfig> LMTraceContentConfig::model_validate(const AnyMap& fields) {
  // Filled while still mutable, then returned as a pointer to const, so holders of the shared
  // configuration cannot change it under each other.
  auto config = std::make_shared<LMTraceContentConfig>();
  utils::RecordReader r("LMTraceContentConfig", fields, utils::Extra::forbid);
  // Gives the flags one conversion rule. A flag added to the configuration needs its own line
  // below, or it cannot be set from a map, nor from JSON, since from_json comes through here too.
  const auto flag = [&](std::string_view name, bool& out) { r.field(name, out, utils::conv::boolean); };
  flag("system_instructions", config->system_instructions);
  flag("tool_definitions", config->tool_definitions);
  flag("input_text", config->input_text);
  flag("input_tool_calls", config->input_tool_calls);
  flag("input_tool_results", config->input_tool_results);
  flag("input_attachments", config->input_attachments);
  flag("output_text", config->output_text);
  flag("output_structured", config->output_structured);
  flag("output_thinking", config->output_thinking);
  flag("output_tool_calls", config->output_tool_calls);
  flag("output_attachments", config->output_attachments);
  flag("output_citations", config->output_citations);
  flag("output_code_exec_results", config->output_code_exec_results);
  flag("output_mcp_calls", config->output_mcp_calls);
  r.nullable("max_attribute_bytes", config->max_attribute_bytes, utils::conv::integer);
  r.finish();
  return config;
}

// Goes through model_validate so that JSON input meets the same field checks as a map.
std::shared_ptr<const LMTraceContentConfig> LMTraceContentConfig::from_json(const boost::json::object& fields) {
  return model_validate(AnyMap::from_json(fields));
}

// The accessors are a function-local static, built on the first call with a default configuration.
// Configuring, reading and overriding all go through this one object, and a call from another
// file's static initialiser still finds it constructed.
const qorv_core::CaptureAccessors<LMTraceContentConfig>& lm_trace_content_accessors() {
  static const auto accessors = qorv_core::build_content_capture_accessors<LMTraceContentConfig>(
      std::make_shared<const LMTraceContentConfig>(), qorv_core::CaptureDomain::LM_TRACE_CONTENT);
  return accessors;
}

namespace {
// Registers the domain when the library is loaded, so capture_content knows it from the start.
[[maybe_unused]] const auto& g_registered_accessors = lm_trace_content_accessors();
}  // namespace

void configure_lm_trace_content(LMTraceContentConfigPtr config) {
  // Refused here because the setters read the configuration without a null test.
  if (!config) throw qorv_core::ValueError("configure_lm_trace_content needs a configuration.");
  lm_trace_content_accessors().set(std::move(config));
}

LMTraceContentConfigPtr get_lm_trace_content_config(const qorv_core::CaptureContext& context) {
  return lm_trace_content_accessors().get(context);
}

// The context passed in is const and the override travels in the returned one, so a caller that
// drops the result drops the override with it.
qorv_core::CaptureContext override_lm_trace_content(const qorv_core::CaptureContext& context,
                                                    LMTraceContentConfigPtr config) {
  if (!config) throw qorv_core::ValueError("override_lm_trace_content needs a configuration.");
  return lm_trace_content_accessors().override(context, std::move(config));
}

LMTraceContext::LMTraceContext(utils::TraceAttributes trace_attributes, LMTraceContentConfigPtr trace_config,
                               std::optional<std::string> system_instruction)
    : trace_attributes_(std::move(trace_attributes)),
      trace_config_(std::move(trace_config)),
      system_instruction_(std::move(system_instruction)) {
  // The setters dereference the configuration without a test, so a context cannot be built without
  // one. The system instruction, in contrast, may be absent.
  if (!trace_config_) throw utils::ValidationError("LMTraceContext", {{"trace_config", "Field required"}});
}

// --- Serialiser -----------------------------------------------------------------------------------

namespace {

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // decode_next moves `pos` past the code point it reads, while `start` keeps where it began. A
    // two-byte character at offset 0 leaves start 0 and pos 2, and exactly these two bytes are
    // copied below.
    const char32_t cp = qorv_core::pyrepr::decode_next(text, pos);
    switch (cp) {
      // Inside the switch, `continue` goes on with the while loop, so an escaped character does
      // not reach the copying code below.
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20 || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out.push_back('"');
}

// NaN and the infinities have no form in strict JSON. They are written as the bare words that
// Python's json module uses, so a strict parser refuses text that contains them.
void write_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
  } else {
    out += qorv_core::pyrepr::float_repr(d);
  }
}

// Writes a value recursively as compact JSON with no spaces, for example {"a":[1,true,null]}. Map
// entries come out in the map's own iteration order. One leaf that cannot be written makes the
// whole value fail, and `out` then holds a partial text that must be thrown away.
void write_value(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          write_double(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          write_string(out, x);
        } else if constexpr (std::is_same_v<T, ValueList>) {
          out.push_back('[');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out.push_back(',');
            write_value(out, x[i]);
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, Value::Object>) {
          // A typed object has no JSON form of its own. Records therefore have to be turned into
          // maps before they get here, as record_json_form does; otherwise the part that holds
          // them is dropped by the caller.
          throw qorv_core::TypeError(fmt::format("Object of type {} is not JSON serializable",
                                                 qorv_core::demangled_type_name(*x.type)));
        } else {
          out.push_back('{');
          bool first = true;
          for (const auto& [k, item] : x.get()) {
            if (!first) out.push_back(',');
            first = false;
            write_string(out, k);
            out.push_back(':');
            write_value(out, item);
          }
          // This branch takes the one remaining kind, the map. An added kind of value would land
          // here as well and needs its own test above.
          out.push_back('}');
        }
      },
      v.storage());
}

}  // namespace

// Serialises a value and throws when the text is longer than the limit. The size is that of the
// finished text in bytes, with quotes, escapes and punctuation: under a limit of 10, {"a":"bc"}
// passes with exactly 10 and {"a":"bcd"} fails with 11. Without a limit, text of whatever length
// is returned.
std::string LMSpanAttributeSetter::_serialize_json(const Value& content, std::optional<std::int64_t> max_attribute_bytes) {
  std::string text;
  write_value(text, content);
  // The size is cast to signed so that the comparison stays signed. A negative limit then refuses
  // all text instead of turning into a huge unsigned number.
  if (max_attribute_bytes && static_cast<std::int64_t>(text.size()) > *max_attribute_bytes) {
    throw exceptions::ZavodizodValueError(
        "Serialized trace content exceeds the configured attribute size limit. Reduce the content size or raise "
        "the size limit, then retry.");
  }
  return text;
}

// --- Helpers --------------------------------------------------------------------------------------

namespace {

// An ordinary error's text; cancellation is rethrown.
std::string error_text(const std::exception_ptr& error) {
  // Tested first, because the handlers below would otherwise turn a cancellation into an ordinary
  // warning text and the task would run on.
  if (qorv_core::is_cancellation(error)) std::rethrow_exception(error);
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::BaseError& e) {
    // A coded error may carry no message, which reads as empty text.
    return e.message().value_or("");
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Follows Python's idea of truth: null, false, zero, and empty strings, lists and maps are false.
// The string "0" is true since it is not empty, and a typed object is true whatever it holds.
bool truthy(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_bool()) return v.as_bool();
  if (v.is_int()) return v.as_int() != 0;
  if (v.is_double()) return v.as_double() != 0.0;
  if (v.is_string()) return !v.as_string().empty();
  if (v.is_list()) return !v.as_list().empty();
  if (v.is_map()) return !v.as_map().empty();
  return true;
}

// A metadata value as a span attribute value; kinds a span cannot hold give none.
std::optional<otel::AttributeValue> attribute_value(const Value& v) {
  if (v.is_bool()) return v.as_bool();
  if (v.is_int()) return v.as_int();
  if (v.is_double()) return v.as_double();
  if (v.is_string()) return v.as_string();
  return std::nullopt;
}

// Copies the record into a shared const object, so the value does not depend on the lifetime of
// the output it was taken from. write_value refuses such a leaf.
template <class T>
Value object_leaf(const T& record) {
  return Value::object(std::make_shared<const T>(record));
}

Value tool_call_json(const zs::ToolCall& c) {
  AnyMap m{{"id", c.id}, {"name", c.name}, {"args", c.args}};
  // The key is set even when there is no data, with null as its value, so the map has the same
  // four keys for each call.
  m.set("data", c.data ? Value(*c.data) : Value(nullptr));
  return m;
}

Value thinking_json(const zs::Thinking& t) {
  return AnyMap{{"id", t.id}, {"thinking", t.thinking}, {"type", t.type}, {"data", t.data}};
}

// JSON form of a record payload; none for texts and plain maps.
std::optional<AnyMap> record_json_form(const zs::LMOutputData& data) {
  // Attachments are dumped by model_dump, chunks go through their own JSON form, and the last
  // branch relies on field_map(). A new payload type must offer field_map() or get its own branch,
  // or this does not compile. Null pointers give no form, like texts and plain maps.
  return std::visit(
      [](const auto& x) -> std::optional<AnyMap> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, AnyMap>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, zs::RecordPtr>) {
          if (!x) return std::nullopt;
          return x->field_map();
        } else if constexpr (std::is_same_v<T, zs::AttachmentPtr>) {
          if (!x) return std::nullopt;
          return x->model_dump();
        } else if constexpr (std::is_same_v<T, zs::ToolCall>) {
          return tool_call_json(x).as_map();
        } else if constexpr (std::is_same_v<T, zs::Thinking>) {
          return thinking_json(x).as_map();
        } else if constexpr (std::is_same_v<T, qorv_core::Chunk>) {
          return AnyMap::from_json(x.to_json());
        } else {
          return x.field_map();
        }
      },
      data);
}

// The payload unchanged: texts and maps as they are, records as object leaves.
Value payload_value(const zs::LMOutputData& data) {
  // A record that stays an object leaf cannot be serialised. When one turns up in a text item, the
  // trial in set_output_content fails and the item is skipped with a warning. A null pointer
  // becomes a JSON null.
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, AnyMap>) {
          return x;
        } else if constexpr (std::is_same_v<T, zs::RecordPtr> || std::is_same_v<T, zs::AttachmentPtr>) {
          return x ? Value::object(x) : Value(nullptr);
        } else {
          return object_leaf(x);
        }
      },
      data);
}

// Gives the type label used in the warnings about skipped input parts.
std::string content_type_name(const zs::MessageContent& item) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return "str";
        } else if constexpr (std::is_same_v<T, zs::AttachmentPtr>) {
          // The derived kinds have to be tested before the general name. dynamic_cast on a null
          // pointer gives null, so an empty attachment pointer ends up as "Attachment" without
          // being dereferenced.
          if (dynamic_cast<const zs::attachment::UploadedAttachment*>(x.get())) return "UploadedAttachment";
          if (dynamic_cast<const zs::attachment::URLAttachment*>(x.get())) return "URLAttachment";
          return "Attachment";
        } else if constexpr (std::is_same_v<T, zs::ToolCall>) {
          return "ToolCall";
        } else if constexpr (std::is_same_v<T, zs::ToolResult>) {
          return "ToolResult";
        } else {
          return "Thinking";
        }
      },
      item);
}

// Names a tool in the warning about its skipped definition. A function tool with an empty name
// falls through to the general label at the end, so the message still names something.
std::string tool_label(const zs::LMTool& tool) {
  if (const auto* t = std::get_if<qorv_core::Tool>(&tool); t && !t->name.empty())
    return qorv_core::pyrepr::quote(t->name);
  if (const auto* n = std::get_if<zs::NativeTool>(&tool)) return n->type.repr();
  return qorv_core::pyrepr::quote(InputType::TOOL);
}

}  // namespace

// --- Setter ---------------------------------------------------------------------------------------

LMSpanAttributeSetter::LMSpanAttributeSetter(std::shared_ptr<const qorv_core::Logger> logger)
    : _logger(std::move(logger)) {}

// Records the system instruction under its own attribute, provided that the flag is on and the
// instruction is neither absent nor empty.
void LMSpanAttributeSetter::set_system_instructions(otel::Span& span, const LMTraceContext& trace_context,
                                                    const std::vector<zs::Message>& messages) const {
  const auto& config = trace_context.trace_config();
  if (!config.system_instructions) return;
  const auto& instruction = trace_context.system_instruction();
  if (!instruction || instruction->empty()) return;
  // One message with the system role is enough to leave this attribute out. Such a message goes
  // through set_input_content like the others and keeps its role there.
  for (const auto& m : messages)
    if (m.role == zs::MessageRole::SYSTEM) return;
  ValueList content{AnyMap{{std::string(Key::TYPE), OutputType::TEXT}, {std::string(Key::CONTENT), *instruction}}};
  _set_content_attribute(span, SpanAttribute::SYSTEM_INSTRUCTIONS, config, content);
}

// Builds and tests the definitions one by one, so a tool that cannot be described costs only its
// own entry and a warning, not the whole attribute.
void LMSpanAttributeSetter::set_tool_definitions(otel::Span& span, const LMTraceContext& trace_context,
                                                 const std::vector<zs::LMTool>& tools) const {
  const auto& config = trace_context.trace_config();
  if (!config.tool_definitions) return;
  ValueList definitions;
  for (const auto& tool : tools) {
    std::exception_ptr error;
    try {
      AnyMap definition = _format_tool_definition(tool);
      // A trial run whose text is thrown away: it throws here, inside the try, if the definition
      // cannot be written or is over the limit by itself. The surviving list is serialised again
      // as a whole later.
      _serialize_json(definition, config.max_attribute_bytes);
      definitions.emplace_back(std::move(definition));
    } catch (...) {
      error = std::current_exception();
    }
    // Runs after the try block is left. error_text rethrows a cancellation, which thus leaves the
    // method instead of being logged.
    if (error) _logger->warning("Skipping tool definition " + tool_label(tool) + ": " + error_text(error));
  }
  _set_content_attribute(span, SpanAttribute::TOOL_DEFINITIONS, config, definitions);
}

void LMSpanAttributeSetter::set_input_content(otel::Span& span, const LMTraceContext& trace_context,
                                              const std::vector<zs::Message>& messages) const {
  const auto& config = trace_context.trace_config();
  if (!config.has_input_capture_enabled()) return;
  const auto& instruction = trace_context.system_instruction();
  // When the conversation is a single user message that holds nothing but the instruction, no
  // input is recorded. The same text is what set_system_instructions writes under its own
  // attribute when that flag is on.
  if (instruction && !instruction->empty() && messages.size() == 1 &&
      messages.front() == zs::Message::user(zs::MessageContent(*instruction)))
    return;
  ValueList contents;
  // One message can give no entry, one or two, since tool results are split off into an entry of
  // their own. The order of the messages is kept.
  for (const auto& message : messages)
    for (auto& m : _format_input_message(message, config)) contents.push_back(std::move(m));
  _set_content_attribute(span, SpanAttribute::INPUT_MESSAGES, config, contents);
}

void LMSpanAttributeSetter::set_output_content(otel::Span& span, const LMTraceContext& trace_context,
                                               const zs::LMOutput& output) const {
  const auto& config = trace_context.trace_config();
  if (!config.has_output_capture_enabled()) return;
  ValueList parts;
  for (const auto& item : output.outputs) {
    std::exception_ptr error;
    try {
      auto part = _format_output_item(item, config);
      // No part means that the item's flag is off, its type is not handled, or its payload does
      // not fit its type. That is not an error, so nothing is logged.
      if (!part) continue;
      _serialize_json(*part, config.max_attribute_bytes);
      parts.emplace_back(std::move(*part));
    } catch (...) {
      error = std::current_exception();
    }
    if (error)
      _logger->warning("Skipping output part " + qorv_core::pyrepr::quote(item.type) + ": " + error_text(error));
  }
  // Without parts no message is written at all, so the finish reason is not recorded either.
  if (parts.empty()) return;
  // The surviving parts together form one assistant message, wrapped in a list of one so that
  // input and output attributes have the same shape.
  AnyMap message{{std::string(Key::ROLE), zs::MessageRole::ASSISTANT},
                 {std::string(Key::PARTS), std::move(parts)},
                 {std::string(Key::FINISH_REASON), _resolve_finish_reason(output)}};
  _set_content_attribute(span, SpanAttribute::OUTPUT_MESSAGES, config, ValueList{std::move(message)});
}

// Takes the first non-empty string found under three keys, in the order listed, and otherwise
// derives a reason from the output itself.
std::string LMSpanAttributeSetter::_resolve_finish_reason(const zs::LMOutput& output) {
  for (const std::string_view key : {Key::FINISH_REASON, Key::STOP_REASON, Key::REASON}) {
    // A value that is empty or not a string counts as missing, and the next key is tried.
    const Value* v = output.finish_details.find(key);
    if (v != nullptr && v->is_string() && !v->as_string().empty()) return v->as_string();
  }
  // With no stated reason, an output that holds tool calls is reported as ended by a tool call,
  // and other outputs as stopped.
  return std::string(output.tool_calls().empty() ? OutputType::STOP : OutputType::TOOL_CALL);
}

void LMSpanAttributeSetter::set_usage(otel::Span& span, const zs::LMOutput& output) const {
  const Value* status = output.metadata.find(SpanAttribute::USAGE_STATUS);
  // Usage marked invalid in the metadata gets only this status and, if there is one, the reason.
  // The method returns before the counts, so they are withheld even when token_usage is set.
  if (status != nullptr && status->is_string() && status->as_string() == OutputType::INVALID) {
    span.set_attribute(SpanAttribute::USAGE_STATUS, OutputType::INVALID);
    const Value* reason = output.metadata.find(SpanAttribute::USAGE_INVALID_REASON);
    // The reason has to be non-empty and of a kind that a span attribute can hold; a list or map
    // is left out.
    if (reason != nullptr && truthy(*reason))
      if (auto v = attribute_value(*reason)) span.set_attribute(SpanAttribute::USAGE_INVALID_REASON, *v);
    return;
  }
  // With no usage the attributes stay absent, so unknown usage can be told apart from a count of
  // zero.
  if (!output.token_usage) return;
  const auto& usage = *output.token_usage;
  span.set_attribute(SpanAttribute::USAGE_INPUT_TOKENS, otel::AttributeValue(usage.input_tokens));
  span.set_attribute(SpanAttribute::USAGE_OUTPUT_TOKENS, otel::AttributeValue(usage.output_tokens));
  // The cache and reasoning counts are written only when their detail record exists. Zeros inside
  // an existing record are still written.
  if (usage.input_token_details) {
    span.set_attribute(SpanAttribute::USAGE_CACHE_READ_INPUT_TOKENS,
                       otel::AttributeValue(usage.input_token_details->cached_tokens));
    span.set_attribute(SpanAttribute::USAGE_CACHE_WRITE_INPUT_TOKENS,
                       otel::AttributeValue(usage.input_token_details->cache_write_tokens));
  }
  if (usage.output_token_details)
    span.set_attribute(SpanAttribute::USAGE_REASONING_OUTPUT_TOKENS,
                       otel::AttributeValue(usage.output_token_details->thinking_tokens));
}

void LMSpanAttributeSetter::set_response_metadata(otel::Span& span, const zs::LMOutput& output) const {
  // An empty provider name is left out, as is a value that a span attribute cannot hold.
  if (const Value* provider = output.metadata.find(Key::PROVIDER); provider != nullptr && truthy(*provider))
    if (auto v = attribute_value(*provider)) span.set_attribute(SpanAttribute::RESPONSE_PROVIDER_NAME, *v);
  // Tests the kind and not the truth of the value, so an explicit false is recorded too.
  if (const Value* byok = output.metadata.find(Key::IS_BYOK); byok != nullptr && byok->is_bool())
    span.set_attribute(SpanAttribute::RESPONSE_IS_BYOK, otel::AttributeValue(byok->as_bool()));
}

// Last step for the content attributes: it serialises the full list and sets it. A failure is
// logged and swallowed here, so that optional trace content does not break the model call it
// describes.
void LMSpanAttributeSetter::_set_content_attribute(otel::Span& span, std::string_view attribute,
                                                   const LMTraceContentConfig& config,
                                                   const ValueList& content) const {
  // An empty list leaves the attribute unset instead of writing "[]".
  if (content.empty()) return;
  std::exception_ptr error;
  try {
    // The limit applies to the list as a whole, so parts that passed alone can fail together. With
    // a limit of 100, two parts of 60 bytes each pass their trials, but with brackets and comma
    // the list takes 123 bytes, and the entire attribute is left out.
    std::string text = _serialize_json(Value(content), config.max_attribute_bytes);
    span.set_attribute(attribute, otel::AttributeValue(std::move(text)));
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) return;
  // Cancellation has to reach the caller; other errors end in the log line below.
  if (qorv_core::is_cancellation(error)) std::rethrow_exception(error);
  _logger->error("Failed to serialize optional LM trace content for " + std::string(attribute) + ".", error);
}

// --- Formatters -----------------------------------------------------------------------------------

ValueList LMSpanAttributeSetter::_format_input_message(const zs::Message& message,
                                                       const LMTraceContentConfig& config) const {
  // Tool results are collected first and get an entry with the tool role, ahead of the rest of the
  // message. A user message holding the text "hi" and one tool result gives two entries, first the
  // tool's and then the user's with the text.
  ValueList result;
  // Logs a part that is left out. Because error_text rethrows cancellation, calling this can leave
  // the whole method.
  const auto skip = [&](const zs::MessageContent& item, const std::exception_ptr& error) {
    _logger->warning("Skipping input part " + qorv_core::pyrepr::quote(content_type_name(item)) + ": " +
                     error_text(error));
  };
  ValueList tool_parts;
  if (config.input_tool_results) {
    for (const auto& item : message.contents) {
      const auto* result_item = std::get_if<zs::ToolResult>(&item);
      if (result_item == nullptr) continue;
      std::exception_ptr error;
      try {
        AnyMap part = _format_tool_result(*result_item);
        _serialize_json(part, config.max_attribute_bytes);
        tool_parts.emplace_back(std::move(part));
      } catch (...) {
        error = std::current_exception();
      }
      if (error) skip(item, error);
    }
  }
  if (!tool_parts.empty())
    result.emplace_back(AnyMap{{std::string(Key::ROLE), InputType::TOOL}, {std::string(Key::PARTS), std::move(tool_parts)}});
  ValueList parts;
  for (const auto& item : message.contents) {
    std::exception_ptr error;
    try {
      // Tool results give no part here, so those already collected above do not appear a second
      // time.
      auto part = _format_input_item(item, config);
      if (!part) continue;
      _serialize_json(*part, config.max_attribute_bytes);
      parts.emplace_back(std::move(*part));
    } catch (...) {
      error = std::current_exception();
    }
    if (error) skip(item, error);
  }
  if (!parts.empty())
    result.emplace_back(AnyMap{{std::string(Key::ROLE), message.role}, {std::string(Key::PARTS), std::move(parts)}});
  return result;
}

// Gives no part for tool results, which the caller handles itself, for thinking blocks, for null
// attachments, or when the flag of the item's kind is off.
std::optional<AnyMap> LMSpanAttributeSetter::_format_input_item(const zs::MessageContent& item,
                                                                const LMTraceContentConfig& config) const {
  if (const auto* text = std::get_if<std::string>(&item); text && config.input_text)
    return AnyMap{{std::string(Key::TYPE), OutputType::TEXT}, {std::string(Key::CONTENT), *text}};
  if (const auto* call = std::get_if<zs::ToolCall>(&item); call && config.input_tool_calls)
    return _format_tool_call(*call);
  if (const auto* att = std::get_if<zs::AttachmentPtr>(&item); att && *att && config.input_attachments)
    return _format_attachment(**att);
  return std::nullopt;
}

// Chooses the form by the item's type string. The type and the payload are separate fields, so
// most branches also check that the payload really is of the matching kind before reading it; a
// mismatch or an unlisted type gives no part.
std::optional<AnyMap> LMSpanAttributeSetter::_format_output_item(const zs::LMOutputItem& item,
                                                                 const LMTraceContentConfig& config) const {
  const std::string& type = item.type;
  const auto& out = item.output;
  if (type == zs::LMOutputType::TEXT) {
    if (!config.output_text) return std::nullopt;
    return AnyMap{{std::string(Key::TYPE), OutputType::TEXT}, {std::string(Key::CONTENT), payload_value(out)}};
  }
  if (type == zs::LMOutputType::STRUCTURED) {
    if (!config.output_structured) return std::nullopt;
    auto form = record_json_form(out);
    // A record is written through its map form. Texts and plain maps have none and go in
    // unchanged, and a null pointer becomes null.
    return AnyMap{{std::string(Key::TYPE), OutputType::STRUCTURED},
                  {std::string(Key::CONTENT), form ? Value(std::move(*form)) : payload_value(out)}};
  }
  if (type == zs::LMOutputType::THINKING) {
    const auto* t = std::get_if<zs::Thinking>(&out);
    if (!config.output_thinking || t == nullptr) return std::nullopt;
    return AnyMap{{std::string(Key::TYPE), OutputType::REASONING}, {std::string(Key::CONTENT), t->thinking}};
  }
  if (type == zs::LMOutputType::TOOL_CALL) {
    const auto* c = std::get_if<zs::ToolCall>(&out);
    if (!config.output_tool_calls || c == nullptr) return std::nullopt;
    return _format_tool_call(*c);
  }
  if (type == zs::LMOutputType::ATTACHMENT) {
    const auto* a = std::get_if<zs::AttachmentPtr>(&out);
    if (!config.output_attachments || a == nullptr || !*a) return std::nullopt;
    return _format_attachment(**a);
  }
  if (type == zs::LMOutputType::CITATION) {
    if (!config.output_citations) return std::nullopt;
    auto form = record_json_form(out);
    // A citation needs a record behind it, such as the chunks built by _process_citations. Plain
    // texts, plain maps and null pointers have no record form and are left out.
    if (!form) return std::nullopt;
    return _format_generic_part(OutputType::CITATION, std::move(*form));
  }
  if (type == zs::LMOutputType::CODE_EXEC_RESULT) {
    const auto* r = std::get_if<zs::CodeExecResult>(&out);
    if (!config.output_code_exec_results || r == nullptr) return std::nullopt;
    return _format_code_exec_result(*r);
  }
  if (type == zs::LMOutputType::MCP_CALL) {
    const auto* m = std::get_if<zs::MCPCall>(&out);
    if (!config.output_mcp_calls || m == nullptr) return std::nullopt;
    return _format_generic_part(OutputType::MCP_CALL, m->field_map());
  }
  return std::nullopt;
}

// Describes a function tool by name and parameter schema, and a native tool by its type alone,
// which serves as its name as well.
AnyMap LMSpanAttributeSetter::_format_tool_definition(const zs::LMTool& tool) const {
  if (const auto* t = std::get_if<qorv_core::Tool>(&tool)) {
    AnyMap definition{{std::string(Key::TYPE), InputType::FUNCTION},
                      {std::string(Key::NAME), t->name},
                      {std::string(Key::PARAMETERS), Value(boost::json::value(t->input_schema))}};
    // The key is set only when a description exists, so a tool without one does not show a null.
    if (t->description) definition.set(std::string(Key::DESCRIPTION), *t->description);
    return definition;
  }
  if (const auto* n = std::get_if<zs::NativeTool>(&tool))
    return AnyMap{{std::string(Key::TYPE), n->type}, {std::string(Key::NAME), n->type}};
  // Caught in set_tool_definitions, where it becomes a warning and only this tool is skipped.
  throw qorv_core::TypeError("The tool has no native tool type.");
}

// Used for calls in the input as well as the output, so both look the same in a trace. The call's
// data field is not included.
AnyMap LMSpanAttributeSetter::_format_tool_call(const zs::ToolCall& tool_call) {
  return AnyMap{{std::string(Key::TYPE), OutputType::TOOL_CALL},
                {std::string(Key::ID), tool_call.id},
                {std::string(Key::NAME), tool_call.name},
                {std::string(Key::ARGUMENTS), tool_call.args}};
}

AnyMap LMSpanAttributeSetter::_format_tool_result(const zs::ToolResult& tool_result) {
  return AnyMap{{std::string(Key::TYPE), OutputType::TOOL_CALL_RESPONSE},
                {std::string(Key::ID), tool_result.id},
                {std::string(Key::RESPONSE), tool_result.output}};
}

AnyMap LMSpanAttributeSetter::_format_attachment(const zs::Attachment& attachment) {
  const std::string& mime = attachment.mime_type;
  // The part before the slash: "image/png" gives "image". Without a slash find returns npos, so
  // the whole text is taken, and an empty type gives an empty prefix.
  const std::string_view prefix = std::string_view(mime).substr(0, mime.find('/'));
  // Document is the fallback for prefixes that are not in the list of specific ones.
  std::string_view modality = OutputType::DOCUMENT;
  for (const std::string_view p : SPECIFIC_MODALITY_PREFIXES)
    if (prefix == p) modality = p;
  AnyMap part;
  // The derived kinds are tested first, since the last branch treats whatever is left as inline
  // data. An uploaded file is recorded by its id alone, without its bytes.
  if (const auto* uploaded = dynamic_cast<const zs::attachment::UploadedAttachment*>(&attachment)) {
    part.set(std::string(Key::TYPE), OutputType::FILE);
    part.set(std::string(Key::FILE_ID), uploaded->id);
  } else if (dynamic_cast<const zs::attachment::URLAttachment*>(&attachment) != nullptr) {
    part.set(std::string(Key::TYPE), OutputType::URI);
    // User-info and query values may carry credentials: they never reach a span.
    const std::string url = attachment.url.value_or("");
    part.set(std::string(Key::URI), url.empty() ? url : qorv_core::net::redact_url(url));
  } else {
    part.set(std::string(Key::TYPE), OutputType::BLOB);
    // Base64 turns 3 bytes into 4 characters, so 3000 bytes of data take 4000 characters of the
    // size limit. Large inline attachments can therefore be skipped at limits above their raw
    // size.
    part.set(std::string(Key::CONTENT), zs::attachment::Attachment::encode_base64(attachment.data));
  }
  part.set(std::string(Key::MODALITY), modality);
  if (!mime.empty()) part.set(std::string(Key::MIME_TYPE), mime);
  return part;
}

// Keeps one entry for each output element. An element that is not text is replaced by a fixed
// placeholder, which keeps the order and count visible without putting its data on the span.
AnyMap LMSpanAttributeSetter::_format_code_exec_result(const zs::CodeExecResult& result) {
  ValueList output;
  for (const auto& element : result.output) {
    if (const auto* text = std::get_if<std::string>(&element)) {
      output.emplace_back(*text);
    } else {
      output.emplace_back(OutputType::ATTACHMENT_PLACEHOLDER);
    }
  }
  return AnyMap{{std::string(Key::TYPE), OutputType::CODE_EXEC_RESULT},
                {std::string(Key::ID), result.id},
                {std::string(Key::CODE), result.code},
                {std::string(Key::OUTPUT), std::move(output)}};
}

// Adds the type next to the record's own fields instead of nesting them under a content key, so
// citations and MCP calls come out as flat maps.
AnyMap LMSpanAttributeSetter::_format_generic_part(std::string_view type_, AnyMap output) {
  output.set(std::string(Key::TYPE), type_);
  return output;
}

}  // namespace qorv_zavodizod::observability::lm_trace_content
