/*
 * Turns a map of named settings into a decision invoker, with a builder function for each provider
 * in the table. A builder moves the map into a SettingsReader, reads its own fields, lets
 * base_options read the shared ones through the same reader, calls finish and only then creates
 * the invoker. The table ties a provider to a class name and a builder, and build_dm_invoker hands
 * it to the common utils::build_invoker along with the model ID, credentials and config.
 */
#include "qorv_zavodizod/dm_invoker/build_dm_invoker.hpp"

#include "qorv_core/retry_config.hpp"
#include "qorv_zavodizod/dm_invoker/dazirevu_dm_invoker.hpp"
#include "qorv_zavodizod/dm_invoker/dirido_dm_invoker.hpp"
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
  // A RetryConfig object is copied into the options, while a map is carried on as JSON; a missing
  // entry leaves the default in place.
  if (auto retry = in.take("retry_config")) {
    if (auto config = retry->get_object<qorv_core::RetryConfig>())
      options.retry_config = *config;
    else if (retry->is_map())
      options.retry_config = retry->as_map().to_json();
    else
      in.wrong_type("retry_config", "a RetryConfig or a map");
  }
  if (auto client = in.take("client_config")) {
    // The const and the mutable object types are asked for separately, because a config may be
    // held as either; both end up in the same Ptr type.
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
  // T must offer static_class_info, create and an Options type with these four members. A class
  // with further settings needs a builder of its own, like the two below.
  typename T::Options o;
  o.model_name = in.required_text("model_name");
  o.api_key = in.optional_text("api_key");
  o.model_kwargs = in.optional_map("model_kwargs");
  o.base = base_options(in);
  in.finish();
  return T::create(std::move(o));
}

// DirIdo also takes the server's base URL (the identifier's location) and decider options.
std::shared_ptr<BaseDMInvoker> build_dirido(utils::AnyMap settings) {
  utils::SettingsReader in(std::move(settings), DirIdoDMInvoker::static_class_info().class_name + "()");
  DirIdoDMInvoker::Options o;
  o.model_name = in.required_text("model_name");
  o.base_url = in.required_text("base_url");
  o.api_key = in.optional_text("api_key");
  o.model_kwargs = in.optional_map("model_kwargs");
  o.decider_kwargs = in.optional_map("decider_kwargs");
  o.base = base_options(in);
  in.finish();
  return DirIdoDMInvoker::create(std::move(o));
}

// OpenRouter also takes its routing preferences.
std::shared_ptr<BaseDMInvoker> build_openrouter(utils::AnyMap settings) {
  utils::SettingsReader in(std::move(settings), OpenRouterDMInvoker::static_class_info().class_name + "()");
  OpenRouterDMInvoker::Options o;
  o.model_name = in.required_text("model_name");
  o.api_key = in.optional_text("api_key");
  // The value is taken without a type check, and a missing entry becomes a null Value, which the
  // invoker's constructor passes to build_openrouter_provider_config.
  o.provider = in.take("provider").value_or(utils::Value());
  o.model_kwargs = in.optional_map("model_kwargs");
  o.base = base_options(in);
  in.finish();
  return OpenRouterDMInvoker::create(std::move(o));
}

}  // namespace build_dm

const utils::ProviderToInvokerMap<BaseDMInvoker>& PROVIDER_TO_DM_INVOKER_MAP() {
  // The table is built on the first call and then shared, so it doesn't depend on the
  // initialization order of statics in other translation units.
  static const utils::ProviderToInvokerMap<BaseDMInvoker> table{
      {zs::ModelProvider::DIRIDO, {"DirIdoDMInvoker", &build_dm::build_dirido}},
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
