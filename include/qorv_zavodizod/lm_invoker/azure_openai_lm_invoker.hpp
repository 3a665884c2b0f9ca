// The OpenAI Responses invoker aimed at the OpenAI-compatible v1 endpoint of an Azure OpenAI
// resource, where a deployment name stands for the model.
#pragma once

#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker {

using constants::AZURE_OPENAI_URL_SUFFIX;
inline constexpr std::string_view AZURE_OPENAI_API_KEY_ENV = "AZURE_OPENAI_API_KEY";
// The resource endpoint that a key from AZURE_OPENAI_API_KEY is for: the key goes to no other host.
inline constexpr std::string_view AZURE_OPENAI_ENDPOINT_ENV = "AZURE_OPENAI_ENDPOINT";

struct AzureOpenAILMInvokerOptions {
  // The resource's endpoint, ending with AZURE_OPENAI_URL_SUFFIX.
  std::string azure_endpoint{};
  // The deployment name, which stands for the model.
  std::string azure_deployment{};
  // None or empty: the AZURE_OPENAI_API_KEY environment variable.
  std::optional<std::string> api_key{};
  std::optional<utils::AnyMap> model_kwargs{};
  // Settings of the invoker core (hyperparameters, tools, schema, retry, thinking, ...).
  LMInvokerOptions base{};
};

class AzureOpenAILMInvoker : public OpenAILMInvoker {
 public:
  using Options = AzureOpenAILMInvokerOptions;

  // Throws ZavodizodValueError without a key, then ProviderInvalidArgsError for an endpoint that
  // does not end exactly with AZURE_OPENAI_URL_SUFFIX.
  AzureOpenAILMInvoker(ConstructKey key, Options options);
  static std::shared_ptr<AzureOpenAILMInvoker> create(Options options);
  static const InvokerClassInfo& static_class_info();

 protected:
  AzureOpenAILMInvoker(const AzureOpenAILMInvoker&) = default;
  std::shared_ptr<BaseLMInvoker> _clone() const override {
    return std::shared_ptr<BaseLMInvoker>(new AzureOpenAILMInvoker(*this));
  }
};

}  // namespace qorv_zavodizod::lm_invoker
