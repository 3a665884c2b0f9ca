#include "qorv_zavodizod/dm_invoker/build_dm_invoker.hpp"

#include <fmt/format.h>

#include "qorv_core/pyrepr.hpp"
#include "qorv_core/retry_config.hpp"
#include "qorv_zavodizod/dm_invoker/dazirevu_dm_invoker.hpp"
#include "qorv_zavodizod/dm_invoker/openai_dm_invoker.hpp"
#include "qorv_zavodizod/dm_invoker/openrouter_dm_invoker.hpp"
#include "qorv_zavodizod/dm_invoker/perplexity_dm_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "utils/settings_reader.hpp"

namespace qorv_zavodizod::dm_invoker {

namespace build_dm {

// The settings every decision invoker shares.
DMInvokerOptions base_options(utils::SettingsReader& in) {
  DMInvokerOptions options;
  options.default_hyperparameters = in.optional_map("default_hyperparameters");
  if (auto retry = in.take("retry_config")) {
    if (auto config = retry->get_object<qorv_core::RetryConfig>())
      options.retry_config = *config;
    else if (retry->is_map())
      options.retry_config = retry->as_map().to_json();
    else
      in.wrong_type("retry_config", "a RetryConfig or a map");
  }
  if (auto client = in.take("client_config")) {
    if (auto config = client->get_object<const zs::ClientConfig>())
      options.client_config = zs::ClientConfig::Ptr(config);
    else if (auto mutable_config = client->get_object<zs::ClientConfig>())
      options.client_config = zs::ClientConfig::Ptr(mutable_config);
    else if (client->is_map())
      options.client_config = client->as_map();
    else
      in.wrong_type("client_config", "a ClientConfig or a map");
  }
  return options;
}

// Both provider classes take the model name, an optional key, client options and the shared settings.
template <class T>
std::shared_ptr<BaseDMInvoker> build(utils::AnyMap settings) {
  utils::SettingsReader in(std::move(settings), T::static_class_info().class_name + "()");
  typename T::Options o;
  o.model_name = in.required_text("model_name");
  o.api_key = in.optional_text("api_key");
  o.model_kwargs = in.optional_map("model_kwargs");
  o.base = base_options(in);
  in.finish();
  return T::create(std::move(o));
}

// OpenRouter also takes its routing preferences.
std::shared_ptr<BaseDMInvoker> build_openrouter(utils::AnyMap settings) {
  utils::SettingsReader in(std::move(settings), OpenRouterDMInvoker::static_class_info().class_name + "()");
  OpenRouterDMInvoker::Options o;
  o.model_name = in.required_text("model_name");
  o.api_key = in.optional_text("api_key");
  o.provider = in.take("provider").value_or(utils::Value());
  o.model_kwargs = in.optional_map("model_kwargs");
  o.base = base_options(in);
  in.finish();
  return OpenRouterDMInvoker::create(std::move(o));
}

utils::InvokerClass<BaseDMInvoker> unbuilt(zs::ModelProvider provider, std::string class_name) {
  utils::InvokerClass<BaseDMInvoker> cls;
  cls.name = class_name;
  cls.construct = [provider, class_name](utils::AnyMap) -> std::shared_ptr<BaseDMInvoker> {
    throw exceptions::ZavodizodNotImplementedError(fmt::format(
        "The invoker class {} for provider {} is not available in this build. Use a provider whose invoker is "
        "available and retry.",
        qorv_core::pyrepr::quote(class_name), qorv_core::pyrepr::quote(provider.value())));
  };
  return cls;
}

}  // namespace build_dm

const utils::ProviderToInvokerMap<BaseDMInvoker>& PROVIDER_TO_DM_INVOKER_MAP() {
  static const utils::ProviderToInvokerMap<BaseDMInvoker> table{
      {zs::ModelProvider::DIRIDO, build_dm::unbuilt(zs::ModelProvider::DIRIDO, "DirIdoDMInvoker")},
      {zs::ModelProvider::OPENAI, {"OpenAIDMInvoker", &build_dm::build<OpenAIDMInvoker>}},
      {zs::ModelProvider::OPENROUTER, {"OpenRouterDMInvoker", &build_dm::build_openrouter}},
      {zs::ModelProvider::PERPLEXITY, {"PerplexityDMInvoker", &build_dm::build<PerplexityDMInvoker>}},
      {zs::ModelProvider::DAZIREVU, {"DaziRevuDMInvoker", &build_dm::build<DaziRevuDMInvoker>}},
  };
  return table;
}

std::shared_ptr<BaseDMInvoker> build_dm_invoker(const utils::ModelIdArg& model_id, const utils::Value& credentials,
                                                const std::optional<utils::AnyMap>& config) {
  return utils::build_invoker(model_id, credentials, config, PROVIDER_TO_DM_INVOKER_MAP());
}

}  // namespace qorv_zavodizod::dm_invoker
