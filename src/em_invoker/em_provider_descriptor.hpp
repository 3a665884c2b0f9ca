// One row per embedding provider, defined beside each provider's invoker and collected by
// em_provider_descriptors(), which the builder's provider table reads. A new provider declares
// its row function here and adds its rows to the collection in build_em_invoker.cpp.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "provider_clients/api_key.hpp"
#include "qorv_zavodizod/em_invoker/em_invoker.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"
#include "qorv_zavodizod/utils/value.hpp"
#include "utils/settings_reader.hpp"

namespace qorv_zavodizod::em_invoker {

struct EMProviderDescriptor {
  schema::ModelProvider provider;
  std::string_view class_name;
  // Builds the invoker from named settings; null for a class this build does not have.
  std::shared_ptr<BaseEMInvoker> (*factory)(utils::AnyMap settings) = nullptr;
  // The variable holding the API key (empty: none) and who reads it when no key is given.
  std::string_view api_key_env;
  provider_clients::KeyReader key_reader = provider_clients::KeyReader::invoker;
  // Base URL used when the settings give none (empty: the settings must give one).
  std::string_view default_url;
};

// Rows of each provider, defined beside its invoker.
std::vector<EMProviderDescriptor> openai_em_provider_rows();
std::vector<EMProviderDescriptor> jina_em_provider_rows();
std::vector<EMProviderDescriptor> vllm_em_provider_rows();
std::vector<EMProviderDescriptor> voyage_em_provider_rows();
std::vector<EMProviderDescriptor> twelvelabs_em_provider_rows();
std::vector<EMProviderDescriptor> google_em_provider_rows();
std::vector<EMProviderDescriptor> cohere_em_provider_rows();
std::vector<EMProviderDescriptor> huggingface_em_provider_rows();
std::vector<EMProviderDescriptor> langchain_em_provider_rows();
std::vector<EMProviderDescriptor> snowflake_em_provider_rows();
std::vector<EMProviderDescriptor> bedrock_em_provider_rows();

// Every row in the order the invalid-provider message lists the providers; providers whose
// class is not in this build have rows without a factory.
const std::vector<EMProviderDescriptor>& em_provider_descriptors();

// Takes the core settings out of a builder's named settings ("default_hyperparameters",
// "retry_config", "truncation_config", "vector_fuser", "client_config", "content_policy").
EMInvokerOptions read_em_base_options(utils::SettingsReader& in);

}  // namespace qorv_zavodizod::em_invoker
