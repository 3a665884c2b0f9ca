/*
 * Sets up an invoker for an Azure OpenAI deployment on top of OpenAILMInvoker, giving it its own
 * class info, model id and client settings. The key is resolved and the endpoint's suffix is
 * checked while the base constructor's arguments are evaluated, so a bad value throws before any
 * base state exists. The constructor body then passes the key, the endpoint and the timeout to
 * _finish_construction.
 */
#include "qorv_zavodizod/lm_invoker/azure_openai_lm_invoker.hpp"

#include "provider_clients/api_key.hpp"

#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace {

std::string resolve_key(const std::optional<std::string>& api_key, const std::string& endpoint) {
  return provider_clients::require_api_key(
      api_key, {.name = AZURE_OPENAI_API_KEY_ENV, .host_variable = AZURE_OPENAI_ENDPOINT_ENV}, endpoint);
}

const std::string& checked_endpoint(const std::string& endpoint) {
  if (!endpoint.ends_with(AZURE_OPENAI_URL_SUFFIX)) {
    exceptions::InvokerErrorArgs args;
    args.class_name = "AzureOpenAILMInvoker";
    args.message = "The Azure OpenAI endpoint " + qorv_core::pyrepr::quote(endpoint) +
                   " is invalid. Use an endpoint that ends with " + qorv_core::pyrepr::quote(AZURE_OPENAI_URL_SUFFIX) +
                   " and retry.";
    throw exceptions::ProviderInvalidArgsError(std::move(args));
  }
  return endpoint;
}

// Both checks run before any state is set: the key first, then the endpoint.
std::string checked_key(const std::optional<std::string>& api_key, const std::string& endpoint) {
  std::string key = resolve_key(api_key, endpoint);
  checked_endpoint(endpoint);
  return key;
}

}  // namespace

const InvokerClassInfo& AzureOpenAILMInvoker::static_class_info() {
  static const InvokerClassInfo info = [] {
    // Starts from a copy of the parent's info, so whatever the parent declares, its attachment
    // types included, holds here too.
    InvokerClassInfo i = OpenAILMInvoker::static_class_info();
    i.class_name = "AzureOpenAILMInvoker";
    return i;
  }();
  return info;
}

AzureOpenAILMInvoker::AzureOpenAILMInvoker(ConstructKey key, Options options)
    : OpenAILMInvoker(
          [&]() -> ConstructKey {
            // The resolved key is written back into options, which lets the constructor body
            // dereference options.api_key even when the caller gave none.
            options.api_key = checked_key(options.api_key, options.azure_endpoint);
            return key;
          }(),
          static_class_info(),
          schema::ModelId{schema::ModelProvider::AZURE_OPENAI, options.azure_deployment, options.azure_endpoint},
          std::move(options.base), false, std::nullopt) {
  // With no timeout in the retry configuration, an empty Value is passed in its place.
  _finish_construction(client_management::PersistentClientMixin::make_client_kwargs(
                           std::move(options.model_kwargs), utils::Value(*options.api_key), options.azure_endpoint,
                           retry_config().timeout ? utils::Value(*retry_config().timeout) : utils::Value()),
                       {}, {});
}

std::shared_ptr<AzureOpenAILMInvoker> AzureOpenAILMInvoker::create(Options options) {
  return make_invoker<AzureOpenAILMInvoker>(std::move(options));
}

}  // namespace qorv_zavodizod::lm_invoker
