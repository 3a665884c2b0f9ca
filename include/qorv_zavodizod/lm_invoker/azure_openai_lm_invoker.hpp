// The OpenAI Responses invoker aimed at the OpenAI-compatible v1 endpoint of an Azure OpenAI
// resource, where a deployment name stands for the model.
#pragma once

#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker {

using constants::AZURE_OPENAI_URL_SUFFIX;
inline constexpr std::string_view AZURE_OPENAI_API_KEY_ENV = "AZURE_OPENAI_API_KEY";

struct AzureOpenAILMInvokerOptions : LMInvokerOptions {
  // None or empty: the AZURE_OPENAI_API_KEY environment variable.
  std::optional<std::string> api_key;
  std::optional<utils::AnyMap> model_kwargs;
};

class AzureOpenAILMInvoker : public OpenAILMInvoker {
 public:
  // Throws ZavodizodValueError without a key, then ProviderInvalidArgsError for an endpoint that
  // does not end exactly with AZURE_OPENAI_URL_SUFFIX.
  AzureOpenAILMInvoker(ConstructKey key, std::string azure_endpoint, std::string azure_deployment,
                       AzureOpenAILMInvokerOptions options = {});

  static const InvokerClassInfo& class_info_static();
};

}  // namespace qorv_zavodizod::lm_invoker
