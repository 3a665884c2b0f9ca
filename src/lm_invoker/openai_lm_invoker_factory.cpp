// Builder factories of the OpenAI Responses invokers.
#include "qorv_zavodizod/lm_invoker/azure_openai_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"
#include "provider_clients/openai/client.hpp"
#include "provider_descriptor.hpp"
#include "settings_reader.hpp"

namespace qorv_zavodizod::lm_invoker {

// Moves the settings into a reader, copies the keys it knows into Options and hands those to
// OpenAILMInvoker::create. Its address goes into the table below, so the signature must match that
// of the Azure builder.
std::shared_ptr<BaseLMInvoker> build_openai_lm_invoker(utils::AnyMap settings) {
  settings_reader::Reader reader(std::move(settings), "OpenAILMInvoker");
  OpenAILMInvoker::Options options;
  // A left-out model name becomes an empty string here instead of stopping the build.
  options.model_name = reader.optional_text("model_name").value_or("");
  options.api_key = reader.optional_text("api_key");
  // Assigned only when the key is given; otherwise the value that Options starts with stays in
  // place.
  if (auto base_url = reader.optional_text("base_url")) options.base_url = std::move(*base_url);
  options.model_kwargs = reader.optional_map("model_kwargs");
  options.image_generation = reader.flag("image_generation", false);
  options.base = reader.base_options(/*with_thinking=*/true, /*with_single_transformers=*/false);
  // Keep this after the last read and before create: a new option has to be read above this line.
  reader.finish();
  return OpenAILMInvoker::create(std::move(options));
}

// Same steps as the OpenAI builder, but an endpoint and a deployment stand in for the base URL and
// model name, and image_generation is not read.
std::shared_ptr<BaseLMInvoker> build_azure_openai_lm_invoker(utils::AnyMap settings) {
  settings_reader::Reader reader(std::move(settings), "AzureOpenAILMInvoker");
  AzureOpenAILMInvoker::Options options;
  options.azure_endpoint = reader.optional_text("azure_endpoint").value_or("");
  options.azure_deployment = reader.optional_text("azure_deployment").value_or("");
  options.api_key = reader.optional_text("api_key");
  options.model_kwargs = reader.optional_map("model_kwargs");
  options.base = reader.base_options(/*with_thinking=*/true, /*with_single_transformers=*/false);
  reader.finish();
  return AzureOpenAILMInvoker::create(std::move(options));
}

// Ties a provider to its invoker name, builder and key variable. The invoker names repeat the
// strings given to the readers above, so change them together.
std::vector<ProviderDescriptor> openai_responses_provider_rows() {
  using provider_clients::KeyReader;
  return {{schema::ModelProvider::OPENAI, "OpenAILMInvoker", &build_openai_lm_invoker,
           provider_clients::openai::API_KEY_ENV,
           KeyReader::client, OPENAI_DEFAULT_URL, false},
          {schema::ModelProvider::AZURE_OPENAI, "AzureOpenAILMInvoker", &build_azure_openai_lm_invoker,
           AZURE_OPENAI_API_KEY_ENV, KeyReader::invoker, {}, false}};
}

}  // namespace qorv_zavodizod::lm_invoker
