// Defines the schema for xAI language models.
#pragma once

#include "qorv_core/str_enum.hpp"

namespace qorv_zavodizod::lm_invoker::schema::xai {

// Defines valid keys in xAI.
QORV_STR_ENUM(Key,
              (ARGUMENTS, "arguments"),
              (CHANNEL_OPTIONS, "channel_options"),
              (CACHED_PROMPT_TEXT_TOKENS, "cached_prompt_text_tokens"),
              (CITATIONS, "citations"),
              (CODE, "code"),
              (COMPLETION_TOKENS, "completion_tokens"),
              (CREATED_AT, "created_at"),
              (DELETED, "deleted"),
              (CONTENT, "content"),
              (FILE_ID, "file_id"),
              (FILENAME, "filename"),
              (FINISH_REASON, "finish_reason"),
              (FUNCTION, "function"),
              (ID, "id"),
              (IMAGE_FORMAT, "image_format"),
              (INCLUDE, "include"),
              (MESSAGE, "message"),
              (NAME, "name"),
              (PROMPT_TOKENS, "prompt_tokens"),
              (REASONING_CONTENT, "reasoning_content"),
              (REASONING_EFFORT, "reasoning_effort"),
              (REASONING_TOKENS, "reasoning_tokens"),
              (RESPONSE_FORMAT, "response_format"),
              (SEARCH_PARAMETERS, "search_parameters"),
              (SEARCH_TYPE, "search_type"),
              (SIZE, "size"),
              (TEXT, "text"),
              (TIMEOUT, "timeout"),
              (TOOL_CALLS, "tool_calls"),
              (TOOL_OUTPUTS, "tool_outputs"),
              (TOOLS, "tools"),
              (TYPE, "type"),
              (URL, "url"),
              (URL_CITATION, "url_citation"),
              (USAGE, "usage"),
              (STDOUT, "stdout"),
              (STDERR, "stderr"));

// Defines valid input types in xAI.
QORV_STR_ENUM(InputType,
              (CODE_EXECUTION_CALL_OUTPUT, "code_execution_call_output"),
              (INPUT_FILE, "input_file"));

// Defines valid search types in xAI.
QORV_STR_ENUM(SearchType,
              (WEB_SEARCH, "web_search"),
              (X_SEARCH, "x_search"));

}  // namespace qorv_zavodizod::lm_invoker::schema::xai
