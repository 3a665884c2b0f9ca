// The library's chat model over the project's Chat Completions client.
#pragma once

#include "qorv_zavodizod/utils/langchain.hpp"

namespace qorv_zavodizod::utils::langchain {

// Builds the chat model registered under CHAT_OPENAI_CLASS_PATH from its named arguments.
LangChainModelFactory chat_openai_factory();

}  // namespace qorv_zavodizod::utils::langchain
