// Constant tables of the captured trace content: object keys and type values.
#pragma once

#include <string_view>

namespace qorv_zavodizod::observability::schema {

// Fixes the vocabulary of captured trace content as compile-time strings: one table for object
// keys and two for the values that tell entries apart. The strings end up in recorded traces, so
// changing one alters what readers of those traces must look for, while renaming a constant does
// not. The tables are separate scopes, which lets the same text serve as a key in one and a value
// in another.
struct Key {
  static constexpr std::string_view ARGUMENTS = "arguments";
  static constexpr std::string_view CODE = "code";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view DESCRIPTION = "description";
  static constexpr std::string_view FILE_ID = "file_id";
  static constexpr std::string_view FINISH_REASON = "finish_reason";
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view IS_BYOK = "is_byok";
  static constexpr std::string_view MIME_TYPE = "mime_type";
  static constexpr std::string_view MODALITY = "modality";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view OUTPUT = "output";
  static constexpr std::string_view PARAMETERS = "parameters";
  static constexpr std::string_view PARTS = "parts";
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view REASON = "reason";
  static constexpr std::string_view RESPONSE = "response";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view STOP_REASON = "stop_reason";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URI = "uri";
};

// Kept apart from OutputType so that "function" and "tool" are not mixed up with "tool_call",
// which is a different value.
struct InputType {
  static constexpr std::string_view FUNCTION = "function";
  static constexpr std::string_view TOOL = "tool";
};

struct OutputType {
  // The angle brackets set this marker apart from the plain lower-case words used by the other
  // values.
  static constexpr std::string_view ATTACHMENT_PLACEHOLDER = "<attachment>";
  // AUDIO, IMAGE and VIDEO have the same text as the entries of SPECIFIC_MODALITY_PREFIXES in
  // lm_trace_content.hpp; keep the two in step.
  static constexpr std::string_view AUDIO = "audio";
  static constexpr std::string_view BLOB = "blob";
  static constexpr std::string_view CITATION = "citation";
  static constexpr std::string_view CODE_EXEC_RESULT = "code_exec_result";
  static constexpr std::string_view DOCUMENT = "document";
  static constexpr std::string_view FILE = "file";
  static constexpr std::string_view IMAGE = "image";
  static constexpr std::string_view INVALID = "invalid";
  static constexpr std::string_view MCP_CALL = "mcp_call";
  static constexpr std::string_view REASONING = "reasoning";
  static constexpr std::string_view STOP = "stop";
  static constexpr std::string_view STRUCTURED = "structured";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TOOL_CALL = "tool_call";
  static constexpr std::string_view TOOL_CALL_RESPONSE = "tool_call_response";
  // Same text as Key::URI but a value, not a key; choose the table by the role the string plays.
  static constexpr std::string_view URI = "uri";
  static constexpr std::string_view VIDEO = "video";
};

}  // namespace qorv_zavodizod::observability::schema
