// Defines the schemas for the PortkeyLMInvoker.
#pragma once

#include "qorv_core/str_enum.hpp"

namespace qorv_zavodizod::lm_invoker::schema::portkey {

// Valid keys in Portkey.
QORV_STR_ENUM(Key,
              (AUTHORIZATION, "Authorization"),
              (BUDGET_TOKENS, "budget_tokens"),
              (CONTENT, "content"),
              (CONTENT_BLOCKS, "content_blocks"),
              (DELTA, "delta"),
              (MAX_RETRIES, "max_retries"),
              (MODEL, "model"),
              (RESPONSE_FORMAT, "response_format"),
              (THINKING, "thinking"),
              (TOOLS, "tools"),
              (TYPE, "type"),
              (USAGE, "usage"));

// Valid input types in Portkey.
QORV_STR_ENUM(InputType,
              (ENABLED, "enabled"));

// Authentication configuration keys.
QORV_STR_ENUM(AuthConfig,
              (CONFIG, "config"),
              (PROVIDER_AUTH, "provider_auth"),
              (PROVIDER_CUSTOM_HOST, "provider_custom_host"));

}  // namespace qorv_zavodizod::lm_invoker::schema::portkey
