// The building core behind the language-model, embedding and decision-model builders.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_zavodizod/schema/model_id.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::utils {

// Defines valid keys in the config.
struct Key {
  static constexpr std::string_view ACCESS_KEY_ID = "access_key_id";
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view AZURE_DEPLOYMENT = "azure_deployment";
  static constexpr std::string_view AZURE_ENDPOINT = "azure_endpoint";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view CLIENT_CONFIG = "client_config";
  static constexpr std::string_view CONFIG = "config";
  static constexpr std::string_view CREDENTIALS_INFO = "credentials_info";
  static constexpr std::string_view CREDENTIALS_PATH = "credentials_path";
  static constexpr std::string_view CUSTOM_HOST = "custom_host";
  static constexpr std::string_view JWE_SECRET_OR_CONFIG = "jwe_secret_or_config";
  static constexpr std::string_view MODEL_ID = "model_id";
  static constexpr std::string_view MODEL_KWARGS = "model_kwargs";
  static constexpr std::string_view MODEL_NAME = "model_name";
  static constexpr std::string_view MODEL_CLASS_PATH = "model_class_path";
  static constexpr std::string_view PORTKEY_API_KEY = "portkey_api_key";
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view PROVIDER_API_KEY = "provider_api_key";
  static constexpr std::string_view SECRET_ACCESS_KEY = "secret_access_key";
};

// Providers whose identifier path is always handed over as "base_url".
inline constexpr std::array<schema::ModelProvider, 2> PROVIDERS_REQUIRE_BASE_URL{schema::ModelProvider::DIRIDO,
                                                                                  schema::ModelProvider::DATASAUR};
// Provider to the key that receives the model name.
inline constexpr std::array<std::pair<schema::ModelProvider, std::string_view>, 2> MODEL_NAME_KEY_MAP{{
    {schema::ModelProvider::AZURE_OPENAI, Key::AZURE_DEPLOYMENT},
    {schema::ModelProvider::LITELLM, Key::MODEL_ID},
}};
inline constexpr std::string_view DEFAULT_MODEL_NAME_KEY = Key::MODEL_NAME;
// Prefix that Datasaur API keys carry; other text credentials of Datasaur are JWE secrets.
inline constexpr std::string_view DATASAUR_API_KEY_PREFIX = "ds-";
// Name of the module logger.
inline constexpr std::string_view BUILD_INVOKER_LOGGER_NAME = "qorv_zavodizod.utils.build_invoker";

// An invoker class: its name (for the log line) and construction from named settings.
template <class Base>
struct InvokerClass {
  std::string name;
  std::function<std::shared_ptr<Base>(AnyMap settings)> construct;
};

// Provider to invoker class, in the order that the failure message lists the providers.
template <class Base>
using ProviderToInvokerMap = std::vector<std::pair<schema::ModelProvider, InvokerClass<Base>>>;

// A parsed identifier or an identifier text.
using ModelIdArg = std::variant<schema::ModelId, std::string>;

// Parses the identifier for a builder whose table holds `accepted`, refusing with
// ZavodizodValueError before anything is built: a provider text that names no provider (the
// message lists the accepted ones, sorted, and suggests the nearest), an empty model name, and a
// base URL whose port was read as the model name (a base URL with no ":<model>" after it).
schema::ModelId parse_builder_model_id(const ModelIdArg& model_id, const std::vector<schema::ModelProvider>& accepted);

namespace detail {

struct PreparedBuild {
  // Index of the provider's entry in the table.
  std::size_t index;
  AnyMap settings;
};

// Steps of the build up to construction: parse the identifier, check the provider against the
// table, derive the location and model-name settings, log the configuration without secrets,
// fold in the credentials. Works on a copy: the caller's map is never written.
PreparedBuild prepare_build(const ModelIdArg& model_id, const Value& credentials, const std::optional<AnyMap>& config,
                            const std::vector<std::pair<schema::ModelProvider, std::string_view>>& classes);

}  // namespace detail

// Folds credentials into the settings: text and map credentials per provider; anything else is
// ignored.
void _process_credentials(const Value& credentials, schema::ModelProvider provider, AnyMap& config);
void _process_str_credentials(const std::string& credentials, schema::ModelProvider provider, AnyMap& config);
void _process_dict_credentials(const AnyMap& credentials, schema::ModelProvider provider, AnyMap& config);

// The configuration as it may be logged: secret-looking keys (keys, secrets, tokens,
// passwords, credentials, authorisation, private keys ...) masked at any depth, URLs without
// user-info, query values or fragment, and bearer tokens and PEM blocks masked wherever they are;
// every value of a "default_headers" or "extra_headers" map, and of a "connection_config" map every
// value but those of the plain Snowflake settings (account, user, warehouse, host, ...).
AnyMap redact_config_for_log(const AnyMap& config);

// Builds the invoker for the identifier's provider from the table. Throws ZavodizodValueError
// for a provider the table lacks ("Invalid model provider: ..."); the identifier parser's and
// the constructor's errors pass unchanged.
template <class Base>
std::shared_ptr<Base> build_invoker(const ModelIdArg& model_id, const Value& credentials,
                                    const std::optional<AnyMap>& config,
                                    const ProviderToInvokerMap<Base>& provider_to_invoker_map) {
  std::vector<std::pair<schema::ModelProvider, std::string_view>> classes;
  classes.reserve(provider_to_invoker_map.size());
  for (const auto& [provider, cls] : provider_to_invoker_map) classes.emplace_back(provider, cls.name);
  detail::PreparedBuild build = detail::prepare_build(model_id, credentials, config, classes);
  return provider_to_invoker_map[build.index].second.construct(std::move(build.settings));
}

}  // namespace qorv_zavodizod::utils
