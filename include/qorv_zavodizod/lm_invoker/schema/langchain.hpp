// Defines the schemas for the LangChainLMInvoker.
#pragma once

#include "qorv_core/str_enum.hpp"

namespace qorv_zavodizod::lm_invoker::schema::langchain {

// Defines valid keys in LangChain.
QORV_STR_ENUM(Key,
              (ARGS, "args"),
              (ERROR_CODE, "error_code"),
              (FINISH_REASON, "finish_reason"),
              (ID, "id"),
              (IMAGE_URL, "image_url"),
              (INPUT_TOKEN_DETAILS, "input_token_details"),
              (INPUT_TOKENS, "input_tokens"),
              (MAX_RETRIES, "max_retries"),
              (NAME, "name"),
              (OUTPUT_TOKENS, "output_tokens"),
              (OUTPUT_TOKEN_DETAILS, "output_token_details"),
              (CACHE_CREATION, "cache_creation"),
              (CACHE_READ, "cache_read"),
              (PARSED, "parsed"),
              (RAW, "raw"),
              (REASONING, "reasoning"),
              (TEXT, "text"),
              (TIMEOUT, "timeout"),
              (TYPE, "type"),
              (URL, "url"));

// Defines valid input types in LangChain.
QORV_STR_ENUM(InputType,
              (IMAGE_URL, "image_url"),
              (TEXT, "text"),
              (TOOL_CALL, "tool_call"));

}  // namespace qorv_zavodizod::lm_invoker::schema::langchain
