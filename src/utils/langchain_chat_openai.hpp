// The library's LangChain-style models over the project's OpenAI client: the chat model and the
// embeddings model.
#pragma once

#include "qorv_zavodizod/utils/langchain.hpp"

namespace qorv_zavodizod::utils::langchain {

// Builds the chat model registered under CHAT_OPENAI_CLASS_PATH from its named arguments.
LangChainModelFactory chat_openai_factory();
// Builds the embeddings model registered under OPENAI_EMBEDDINGS_CLASS_PATH.
LangChainModelFactory openai_embeddings_factory();

}  // namespace qorv_zavodizod::utils::langchain
