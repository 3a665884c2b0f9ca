// The library's LangChain-style models over the project's OpenAI client: the chat model and the
// embeddings model.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "qorv_zavodizod/utils/langchain.hpp"

namespace qorv_zavodizod::utils::langchain {

// The named arguments of a model over the OpenAI client, split: the model, the client's arguments
// and the request members sent by default.
struct OpenAIModelArguments {
  std::string model;
  AnyMap client_kwargs;
  boost::json::object defaults;
};

// Splits `kwargs` of the model `class_name`. Refuses a missing or empty model, a request member that
// is not JSON, and (now rather than at the first call) a missing key and bad client arguments.
OpenAIModelArguments openai_model_arguments(const AnyMap& kwargs, std::string_view class_name);

// Adds the model's fields of `args` to `out`: the client's settings, then the default members.
void add_openai_fields(AnyMap& out, const OpenAIModelArguments& args);

// Builds the chat model registered under CHAT_OPENAI_CLASS_PATH from its named arguments.
LangChainModelFactory chat_openai_factory();
// Builds the embeddings model registered under OPENAI_EMBEDDINGS_CLASS_PATH.
LangChainModelFactory openai_embeddings_factory();

}  // namespace qorv_zavodizod::utils::langchain
