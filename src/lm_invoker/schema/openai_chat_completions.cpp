// The Chat Completions invokers' wire names are the key table's: they may not drift apart.
// (The invoker header comes first: the table's namespace would hide the schema package from it.)
#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/schema/openai_chat_completions.hpp"

namespace qorv_zavodizod::lm_invoker::schema::openai_chat_completions {

namespace {

using Wire = lm_invoker::chat_completions::Key;

#define QORV_SAME_KEY(member) static_assert(Wire::member == Key::member.value(), "wire name differs: " #member)
QORV_SAME_KEY(ARGUMENTS);
QORV_SAME_KEY(CONTENT);
QORV_SAME_KEY(ERROR);
QORV_SAME_KEY(FINISH_REASON);
QORV_SAME_KEY(FUNCTION);
QORV_SAME_KEY(ID);
QORV_SAME_KEY(INCLUDE_USAGE);
QORV_SAME_KEY(IS_BYOK);
QORV_SAME_KEY(MESSAGE);
QORV_SAME_KEY(NAME);
QORV_SAME_KEY(PROVIDER);
QORV_SAME_KEY(RAW_RESPONSE);
QORV_SAME_KEY(REASONING);
QORV_SAME_KEY(REASONING_CONTENT);
QORV_SAME_KEY(REASONING_EFFORT);
QORV_SAME_KEY(REFUSAL);
QORV_SAME_KEY(RESPONSE_FORMAT);
QORV_SAME_KEY(ROLE);
QORV_SAME_KEY(STREAM_OPTIONS);
QORV_SAME_KEY(TOOL_CALLS);
QORV_SAME_KEY(TOOL_CALL_ID);
QORV_SAME_KEY(TOOLS);
QORV_SAME_KEY(USAGE);
#undef QORV_SAME_KEY

}  // namespace

}  // namespace qorv_zavodizod::lm_invoker::schema::openai_chat_completions
