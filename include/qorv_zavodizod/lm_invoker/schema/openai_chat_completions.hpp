// Defines the schemas for the OpenAIChatCompletionsLMInvoker.
#pragma once

#include "qorv_core/str_enum.hpp"

namespace qorv_zavodizod::lm_invoker::schema::openai_chat_completions {

// Defines valid keys in OpenAI Chat Completions.
QORV_STR_ENUM(Key,
              (ANY_OF, "anyOf"),
              (AUDIO_URL, "audio_url"),
              (API_KEY, "api_key"),
              (ARGUMENTS, "arguments"),
              (BASE_URL, "base_url"),
              (CACHED_TOKENS, "cached_tokens"),
              (CACHE_WRITE_TOKENS, "cache_write_tokens"),
              (CLIENT_KWARGS, "client_kwargs"),
              (CONTENT, "content"),
              (CODE, "code"),
              (DATA, "data"),
              (DEFS, "$defs"),
              (DESCRIPTION, "description"),
              (ERROR, "error"),
              (FILE, "file"),
              (FILE_DATA, "file_data"),
              (FILENAME, "filename"),
              (FINISH_REASON, "finish_reason"),
              (FORMAT, "format"),
              (FUNCTION, "function"),
              (ID, "id"),
              (IMAGE_URL, "image_url"),
              (INCLUDE_USAGE, "include_usage"),
              (INPUT_AUDIO, "input_audio"),
              (IS_BYOK, "is_byok"),
              (JSON_SCHEMA, "json_schema"),
              (MAX_RETRIES, "max_retries"),
              (MESSAGE, "message"),
              (NAME, "name"),
              (ONE_OF, "oneOf"),
              (PARAMETERS, "parameters"),
              (PROVIDER, "provider"),
              (PROPERTIES, "properties"),
              (RAW_RESPONSE, "raw_response"),
              (REASONING_EFFORT, "reasoning_effort"),
              (REFUSAL, "refusal"),
              (RESPONSE_FORMAT, "response_format"),
              (ROLE, "role"),
              (SCHEMA, "schema"),
              (STREAM_OPTIONS, "stream_options"),
              (STRICT, "strict"),
              (TEXT, "text"),
              (TIMEOUT, "timeout"),
              (TITLE, "title"),
              (TOOLS, "tools"),
              (TOOL_CALLS, "tool_calls"),
              (TOOL_CALL_ID, "tool_call_id"),
              (TYPE, "type"),
              (URL, "url"),
              (USAGE, "usage"),
              (REASONING, "reasoning"),
              (REASONING_CONTENT, "reasoning_content"),
              (VIDEO_URL, "video_url"));

// Defines valid input types in OpenAI Chat Completions.
QORV_STR_ENUM(InputType,
              (AUDIO_URL, "audio_url"),
              (FILE, "file"),
              (FUNCTION, "function"),
              (IMAGE_URL, "image_url"),
              (INPUT_AUDIO, "input_audio"),
              (JSON_SCHEMA, "json_schema"),
              (STRING, "string"),
              (TEXT, "text"),
              (TOOL, "tool"),
              (REASONING, "reasoning"),
              (VIDEO_URL, "video_url"));

// Defines valid output types in OpenAI Chat Completions.
QORV_STR_ENUM(OutputType,
              (INVALID, "invalid"));

}  // namespace qorv_zavodizod::lm_invoker::schema::openai_chat_completions
