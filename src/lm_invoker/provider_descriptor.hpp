// One row per provider served by an invoker class: defined beside each provider's invoker and
// collected by provider_descriptors(), which the provider table, the class registry and the list
// of Chat Completions compatible providers read. A new provider adds its row function here and
// its rows to the collection.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "provider_clients/api_key.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::lm_invoker {

class BaseLMInvoker;

// Builds an invoker from named settings.
using ProviderFactory = std::shared_ptr<BaseLMInvoker> (*)(utils::AnyMap settings);

struct ProviderDescriptor {
  qorv_zavodizod::schema::ModelProvider provider;
  std::string_view class_name;
  // Null for a class this build (or this program) does not have.
  ProviderFactory factory = nullptr;
  // The variable holding the API key (empty: the provider takes none) and who reads it when no
  // key is given. For a compatible provider the builder reads it and passes it on as credentials.
  std::string_view api_key_env;
  provider_clients::KeyReader key_reader = provider_clients::KeyReader::invoker;
  // Base URL used when the settings give none (empty: the settings must give one).
  std::string_view default_url;
  // Served by the Chat Completions invoker at `default_url`, whose origin tests may override.
  bool compatible = false;
};

// Rows of each provider, defined beside its invoker.
std::vector<ProviderDescriptor> chat_completions_provider_rows();
std::vector<ProviderDescriptor> deepseek_provider_rows();
std::vector<ProviderDescriptor> sea_lion_provider_rows();
std::vector<ProviderDescriptor> snowflake_provider_rows();
std::vector<ProviderDescriptor> openai_responses_provider_rows();
std::vector<ProviderDescriptor> langchain_provider_rows();
std::vector<ProviderDescriptor> anthropic_provider_rows();
std::vector<ProviderDescriptor> google_provider_rows();
std::vector<ProviderDescriptor> datasaur_provider_rows();
std::vector<ProviderDescriptor> xai_provider_rows();
std::vector<ProviderDescriptor> bedrock_provider_rows();
std::vector<ProviderDescriptor> litellm_provider_rows();
std::vector<ProviderDescriptor> portkey_provider_rows();
std::vector<ProviderDescriptor> openrouter_provider_rows();

// Every row, in the order the invalid-provider message lists the providers; providers whose class
// is not in this build have rows without a factory.
const std::vector<ProviderDescriptor>& provider_descriptors();

// A compatible provider's base URL (with any origin override) and key variable.
CompatibleProviderConfig compatible_config_of(const ProviderDescriptor& row);
// The compatible provider whose base URL (as compatible_config_of gives it) is `base_url`, trailing
// "/" ignored on both sides; found without building the rows.
std::optional<schema::ModelProvider> compatible_provider_at(std::string_view base_url);

}  // namespace qorv_zavodizod::lm_invoker
