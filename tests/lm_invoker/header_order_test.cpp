// The invoker headers compile after the wire-format schema headers, whose namespace
// (qorv_zavodizod::lm_invoker::schema) would otherwise capture their unqualified `schema::` names.
#include "qorv_zavodizod/lm_invoker/schema/anthropic.hpp"
#include "qorv_zavodizod/lm_invoker/schema/bedrock.hpp"
#include "qorv_zavodizod/lm_invoker/schema/datasaur.hpp"
#include "qorv_zavodizod/lm_invoker/schema/deepseek.hpp"
#include "qorv_zavodizod/lm_invoker/schema/google.hpp"
#include "qorv_zavodizod/lm_invoker/schema/langchain.hpp"
#include "qorv_zavodizod/lm_invoker/schema/openai.hpp"
#include "qorv_zavodizod/lm_invoker/schema/openai_chat_completions.hpp"
#include "qorv_zavodizod/lm_invoker/schema/openrouter.hpp"
#include "qorv_zavodizod/lm_invoker/schema/portkey.hpp"
#include "qorv_zavodizod/lm_invoker/schema/xai.hpp"

#include "qorv_zavodizod/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/azure_openai_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/bedrock_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/datasaur_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/deepseek_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/formatting.hpp"
#include "qorv_zavodizod/lm_invoker/google_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/langchain_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/litellm_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/openrouter_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/portkey_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/response_schema_tool.hpp"
#include "qorv_zavodizod/lm_invoker/sea_lion_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/snowflake_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/streaming_buffer_mixin.hpp"
#include "qorv_zavodizod/lm_invoker/validation.hpp"
#include "qorv_zavodizod/lm_invoker/xai_lm_invoker.hpp"

#include <gtest/gtest.h>

// The body has nothing to run: the check is that this source compiles, so a header that breaks
// shows up as a build error and not as a failed test. The order of the includes is therefore the
// test. Inside qorv_zavodizod::lm_invoker, the compiler looks up a bare `schema::` in the
// innermost namespace first, so once the first group has declared lm_invoker::schema, that
// namespace hides the outer qorv_zavodizod::schema. Sorting the two groups together, or moving an
// invoker header above the schema headers, would weaken the check. A new schema header belongs in
// the first group, a new invoker header in the second.
TEST(InvokerHeaders, CompileAfterTheWireSchemaHeaders) { SUCCEED(); }
