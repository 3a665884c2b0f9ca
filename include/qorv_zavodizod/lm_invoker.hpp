// Language-model invoker package entry: the invoker base, its helpers, the builder and the provider invokers.
#pragma once

#include "qorv_zavodizod/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/azure_openai_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/deepseek_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/formatting.hpp"
#include "qorv_zavodizod/lm_invoker/google_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/langchain_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/operations/anthropic_skill_operations.hpp"
#include "qorv_zavodizod/lm_invoker/response_schema_tool.hpp"
#include "qorv_zavodizod/lm_invoker/sea_lion_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/snowflake_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/streaming_buffer_mixin.hpp"
#include "qorv_zavodizod/lm_invoker/validation.hpp"
