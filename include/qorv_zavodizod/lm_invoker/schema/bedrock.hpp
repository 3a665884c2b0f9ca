// Defines the schemas for the BedrockLMInvoker.
#pragma once

#include "qorv_core/str_enum.hpp"

namespace qorv_zavodizod::lm_invoker::schema::bedrock {

// Defines valid keys in Bedrock.
QORV_STR_ENUM(Key,
              (BYTES, "bytes"),
              (CACHE_READ_INPUT_TOKENS, "cacheReadInputTokens"),
              (CACHE_WRITE_INPUT_TOKENS, "cacheWriteInputTokens"),
              (CONTENT, "content"),
              (DELTA, "delta"),
              (DESCRIPTION, "description"),
              (ERROR, "error"),
              (CODE, "code"),
              (FORMAT, "format"),
              (FUNCTION, "function"),
              (HTTP_STATUS_CODE, "HTTPStatusCode"),
              (INPUT, "input"),
              (INPUT_SCHEMA, "inputSchema"),
              (INPUT_TOKENS, "inputTokens"),
              (JSON, "json"),
              (MESSAGE, "message"),
              (NAME, "name"),
              (RESPONSE, "response"),
              (OUTPUT, "output"),
              (OUTPUT_TOKENS, "outputTokens"),
              (PARAMETERS, "parameters"),
              (RESPONSE_METADATA, "ResponseMetadata"),
              (ROLE, "role"),
              (SOURCE, "source"),
              (START, "start"),
              (STOP_REASON, "stopReason"),
              (STREAM, "stream"),
              (SYSTEM, "system"),
              (TEXT, "text"),
              (TOOL, "tool"),
              (TOOLS, "tools"),
              (TOOL_CHOICE, "toolChoice"),
              (TOOL_CONFIG, "toolConfig"),
              (TOOL_SPEC, "toolSpec"),
              (TOOL_USE_ID, "toolUseId"),
              (USAGE, "usage"));

// Defines valid input types in Bedrock.
QORV_STR_ENUM(InputType,
              (TEXT, "text"),
              (TOOL_RESULT, "toolResult"),
              (TOOL_USE, "toolUse"));

// Defines valid output types in Bedrock.
QORV_STR_ENUM(OutputType,
              (CONTENT_BLOCK_START, "contentBlockStart"),
              (CONTENT_BLOCK_DELTA, "contentBlockDelta"),
              (CONTENT_BLOCK_STOP, "contentBlockStop"),
              (MESSAGE_STOP, "messageStop"),
              (METADATA, "metadata"),
              (TEXT, "text"),
              (TOOL_USE, "toolUse"));

}  // namespace qorv_zavodizod::lm_invoker::schema::bedrock
