// Defines the schemas for the DeepSeekLMInvoker.
#pragma once

#include "qorv_core/str_enum.hpp"

namespace qorv_zavodizod::lm_invoker::schema::deepseek {

// Defines valid keys in DeepSeek.
QORV_STR_ENUM(Key,
              (API_KEY, "api_key"),
              (BASE_URL, "base_url"),
              (EXTRA_BODY, "extra_body"),
              (FINISH_REASON, "finish_reason"),
              (FUNCTION, "function"),
              (MAX_RETRIES, "max_retries"),
              (NAME, "name"),
              (PROMPT_CACHE_HIT_TOKENS, "prompt_cache_hit_tokens"),
              (REASONING_EFFORT, "reasoning_effort"),
              (THINKING, "thinking"),
              (TIMEOUT, "timeout"),
              (TOOLS, "tools"),
              (TOOL_CHOICE, "tool_choice"),
              (TYPE, "type"),
              (USAGE, "usage"));

// Defines valid input types in DeepSeek.
QORV_STR_ENUM(InputType,
              (DISABLED, "disabled"),
              (ENABLED, "enabled"),
              (FUNCTION, "function"));

}  // namespace qorv_zavodizod::lm_invoker::schema::deepseek
