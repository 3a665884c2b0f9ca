/*
 * Collects the rows that describe the embedding providers and turns them into a table from which
 * an invoker can be built by model id. The rows come from one function per provider module, are
 * put into a fixed order and are then cached for the life of the program. Each table entry wraps
 * its row's factory, and the factories read the settings common to embedding invokers through
 * read_em_base_options.
 */
#include "qorv_zavodizod/em_invoker/build_em_invoker.hpp"

#include <fmt/format.h>

#include "em_provider_descriptor.hpp"
#include "lm_invoker/settings_reader.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::em_invoker {

using schema::ModelProvider;

namespace build_em_invoker_detail {

// The order in which the invalid-provider message lists the providers.
constexpr ModelProvider kProviderOrder[] = {
    ModelProvider::AZURE_OPENAI, ModelProvider::BEDROCK,   ModelProvider::COHERE,     ModelProvider::GOOGLE,
    ModelProvider::HUGGINGFACE,  ModelProvider::JINA,      ModelProvider::LANGCHAIN,  ModelProvider::OPENAI,
    ModelProvider::SNOWFLAKE,    ModelProvider::TWELVELABS, ModelProvider::VLLM,      ModelProvider::VOYAGE,
};

// Joins the rows of all modules, then rebuilds the list in the order of kProviderOrder. Rows that
// share a provider keep their relative order, and a listed provider without a row adds nothing.
std::vector<EMProviderDescriptor> collect_descriptors() {
  std::vector<EMProviderDescriptor> rows;
  for (auto&& part : {openai_em_provider_rows(), jina_em_provider_rows(), vllm_em_provider_rows(),
                      voyage_em_provider_rows(), twelvelabs_em_provider_rows(),
                      google_em_provider_rows(), cohere_em_provider_rows(),
                      huggingface_em_provider_rows(), langchain_em_provider_rows(),
                      snowflake_em_provider_rows(),
                      bedrock_em_provider_rows()}) rows.insert(rows.end(), part.begin(), part.end());
  std::vector<EMProviderDescriptor> ordered;
  for (ModelProvider provider : kProviderOrder)
    for (const auto& row : rows)
      if (row.provider == provider) ordered.push_back(row);
  // A row whose provider is absent from kProviderOrder is never copied, so the sizes differ: 13
  // rows with one unlisted give 12. A provider listed twice is caught as well, since its rows
  // would be copied twice.
  if (ordered.size() != rows.size())
    throw qorv_core::RuntimeError("An embedding provider row is missing from the provider order.");
  return ordered;
}

}  // namespace build_em_invoker_detail

// The rows are collected on the first call. If that throws, nothing is cached and the next call
// tries again.
const std::vector<EMProviderDescriptor>& em_provider_descriptors() {
  static const std::vector<EMProviderDescriptor> rows = build_em_invoker_detail::collect_descriptors();
  return rows;
}

// Takes the common settings out of the caller's reader and leaves provider-specific keys alone.
// Factories call it before finish().
EMInvokerOptions read_em_base_options(utils::SettingsReader& in) {
  // The settings shared with language-model invokers are read by their reader, under this owner.
  utils::AnyMap shared;
  // Only keys that are present are moved over, so the language-model reader sees a missing setting
  // as missing.
  for (std::string_view key : {"default_hyperparameters", "retry_config", "client_config", "content_policy"})
    if (auto value = in.take(key)) shared.set(std::string(key), std::move(*value));
  std::string owner = in.owner();
  // The owner names the class being built, and the other reader gets it without the call brackets:
  // "CohereEMInvoker()" has 17 characters and is cut to the 15 of "CohereEMInvoker".
  if (owner.ends_with("()")) owner.resize(owner.size() - 2);
  lm_invoker::LMInvokerOptions common =
      lm_invoker::settings_reader::Reader(std::move(shared), std::move(owner)).base_options(false, false);

  EMInvokerOptions options;
  options.default_hyperparameters = std::move(common.default_hyperparameters);
  options.retry_config = std::move(common.retry_config);
  options.client_config = std::move(common.client_config);
  options.content_policy = std::move(common.content_policy);
  if (auto truncation = in.take("truncation_config")) {
    if (auto config = truncation->get_object<schema::TruncationConfig>())
      options.truncation_config = *config;
    else if (truncation->is_map())
      options.truncation_config = truncation->as_map();
    else
      in.wrong_type("truncation_config", "a TruncationConfig or a map");
  }
  // A ready fuser may be held under the base type or under one of the two concrete types, so each
  // is tried and stored as a base pointer. A string or map is passed on as it is;
  // BaseEMInvoker::_build_vector_fuser makes the fuser from it.
  if (auto fuser = in.take("vector_fuser")) {
    if (auto base = fuser->get_object<BaseVectorFuser>())
      options.vector_fuser = base;
    else if (auto average = fuser->get_object<AverageVectorFuser>())
      options.vector_fuser = std::shared_ptr<BaseVectorFuser>(average);
    else if (auto sum = fuser->get_object<SumVectorFuser>())
      options.vector_fuser = std::shared_ptr<BaseVectorFuser>(sum);
    else if (fuser->is_string())
      options.vector_fuser = fuser->as_string();
    else if (fuser->is_map())
      options.vector_fuser = fuser->as_map();
    else
      in.wrong_type("vector_fuser", "a vector fuser, a fuser type or a map");
  }
  return options;
}

utils::ProviderToInvokerMap<BaseEMInvoker> PROVIDER_TO_EM_INVOKER_MAP() {
  utils::ProviderToInvokerMap<BaseEMInvoker> table;
  for (const auto& row : em_provider_descriptors()) {
    utils::InvokerClass<BaseEMInvoker> cls;
    cls.name = std::string(row.class_name);
    // The row is captured by copy, so the function stays valid after the loop. A missing factory
    // raises an error only when the class is constructed, which keeps the provider in the table
    // and gives the user a precise message.
    cls.construct = [row](utils::AnyMap settings) -> std::shared_ptr<BaseEMInvoker> {
      if (row.factory == nullptr)
        throw exceptions::ZavodizodNotImplementedError(fmt::format(
            "The invoker class {} for provider {} is not available in this build. Use a provider whose invoker "
            "is available and retry.",
            qorv_core::pyrepr::quote(row.class_name), qorv_core::pyrepr::quote(row.provider.value())));
      return row.factory(std::move(settings));
    };
    table.emplace_back(row.provider, std::move(cls));
  }
  return table;
}

// Makes a fresh table on each call, though the rows behind it are cached.
std::shared_ptr<BaseEMInvoker> build_em_invoker(const utils::ModelIdArg& model_id, const utils::Value& credentials,
                                                const std::optional<utils::AnyMap>& config) {
  return utils::build_invoker<BaseEMInvoker>(model_id, credentials, config, PROVIDER_TO_EM_INVOKER_MAP());
}

}  // namespace qorv_zavodizod::em_invoker
