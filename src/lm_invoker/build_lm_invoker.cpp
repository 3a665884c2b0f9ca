/*
 * Gathers the provider rows from the per-provider functions and turns a model id, credentials and
 * config into an invoker. The rows are built once and then only read, while a single registry,
 * guarded by one mutex, holds what can change at run time: factories by class name and origin
 * overrides by provider. build_lm_invoker parses the id against the providers in the table, fills
 * in the base URL and key for compatible providers, and hands over to utils::build_invoker. Table
 * entries look their factory up by name when they construct, so a class registered or removed
 * after the table was made still takes effect.
 */
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"

#include "provider_clients/api_key.hpp"
#include "provider_descriptor.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/url.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker {

using schema::ModelProvider;

namespace {

// The order in which the invalid-provider message lists the providers.
constexpr ModelProvider kProviderOrder[] = {
    ModelProvider::ALIBABA,    ModelProvider::ANTHROPIC,  ModelProvider::AZURE_OPENAI,
    ModelProvider::BEDROCK,    ModelProvider::DATASAUR,   ModelProvider::DEEPSEEK,
    ModelProvider::DEEPINFRA,  ModelProvider::GOOGLE,     ModelProvider::GROQ,
    ModelProvider::LANGCHAIN,  ModelProvider::LITELLM,    ModelProvider::MOONSHOTAI,
    ModelProvider::NOVITAAI,   ModelProvider::OPENAI,     ModelProvider::OPENAI_CHAT_COMPLETIONS,
    ModelProvider::OPENROUTER, ModelProvider::PORTKEY,    ModelProvider::SEA_LION,
    ModelProvider::SNOWFLAKE,  ModelProvider::TOGETHERAI, ModelProvider::XAI,
    ModelProvider::ZAI,
};

std::vector<ProviderDescriptor> collect_descriptors() {
  std::vector<ProviderDescriptor> rows;
  for (auto&& part : {chat_completions_provider_rows(), deepseek_provider_rows(), sea_lion_provider_rows(),
                      snowflake_provider_rows(), openai_responses_provider_rows(),
                      anthropic_provider_rows(),
                      langchain_provider_rows(),
                      google_provider_rows(),
                      datasaur_provider_rows(),
                      xai_provider_rows(),
                      bedrock_provider_rows(),
                      litellm_provider_rows(),
                      portkey_provider_rows(),
                      openrouter_provider_rows(),
                      })
    rows.insert(rows.end(), part.begin(), part.end());
  // Regroups the rows by kProviderOrder; several rows of one provider keep the order in which they
  // were collected.
  std::vector<ProviderDescriptor> ordered;
  for (ModelProvider provider : kProviderOrder)
    for (const auto& row : rows)
      if (row.provider == provider) ordered.push_back(row);
  // A provider absent from kProviderOrder would drop out unnoticed, and one listed twice would
  // duplicate its rows. Either makes the sizes differ, so the mistake surfaces on first use.
  if (ordered.size() != rows.size())
    throw qorv_core::RuntimeError("A provider row is missing from the provider order.");
  return ordered;
}

// State shared by all threads; hold the mutex for any access to either map. It is not recursive,
// so find_factory and compatible_config_of, which lock it themselves, must not be called while it
// is held. std::less<> lets the maps be searched with a string_view without building a string.
struct Registry {
  std::mutex mutex;
  std::map<std::string, LMInvokerFactory, std::less<>> factories;
  std::map<std::string, std::string, std::less<>> origins;  // provider text -> origin override
};

// The library's own invoker classes, registered before anything can look one up.
void register_builtin_classes(Registry& r) {
  // A row without a factory stays in the provider table but gets no entry here, so constructing it
  // ends in the "not available in this build" error. If two rows share a class name, emplace keeps
  // the first factory.
  for (const auto& row : provider_descriptors())
    if (row.factory != nullptr) r.factories.emplace(std::string(row.class_name), row.factory);
}

Registry& registry() {
  static Registry r;
  // The second static runs the registration exactly once, on the first call, even when threads
  // race. provider_descriptors must not call registry(), or this initialisation would re-enter
  // itself.
  static const bool registered = (register_builtin_classes(r), true);
  (void)registered;
  return r;
}

// Returns a copy, so the lock is released before the factory runs and a factory may itself use the
// registry. An unknown name gives an empty function.
LMInvokerFactory find_factory(std::string_view class_name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.factories.find(class_name);
  return it == r.factories.end() ? LMInvokerFactory{} : it->second;
}

// Null, "" and an empty map count as missing; a value of any other kind passes, whatever it holds.
bool is_empty_credentials(const utils::Value& credentials) {
  return credentials.is_null() || (credentials.is_string() && credentials.as_string().empty()) ||
         (credentials.is_map() && credentials.as_map().empty());
}

}  // namespace

const std::vector<ProviderDescriptor>& provider_descriptors() {
  static const std::vector<ProviderDescriptor> rows = collect_descriptors();
  return rows;
}

const std::vector<std::pair<ModelProvider, std::string_view>>& provider_to_lm_invoker_classes() {
  static const std::vector<std::pair<ModelProvider, std::string_view>> rows = [] {
    std::vector<std::pair<ModelProvider, std::string_view>> out;
    for (const auto& row : provider_descriptors()) out.emplace_back(row.provider, row.class_name);
    return out;
  }();
  return rows;
}

// Adds or replaces a factory and returns the previous one, empty if there was none, so a caller
// can put it back later. Registering an empty function has the same effect on lookups as removing
// the class.
LMInvokerFactory register_lm_invoker_class(std::string_view class_name, LMInvokerFactory factory) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return std::exchange(r.factories[std::string(class_name)], std::move(factory));
}

// The factory is moved out before the erase, which would otherwise destroy it; an unknown name
// gives an empty function and changes nothing.
LMInvokerFactory unregister_lm_invoker_class(std::string_view class_name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  LMInvokerFactory removed;
  if (auto it = r.factories.find(class_name); it != r.factories.end()) {
    removed = std::move(it->second);
    r.factories.erase(it);
  }
  return removed;
}

utils::ProviderToInvokerMap<BaseLMInvoker> PROVIDER_TO_LM_INVOKER_MAP() {
  utils::ProviderToInvokerMap<BaseLMInvoker> table;
  for (const auto& [provider, class_name] : provider_to_lm_invoker_classes()) {
    utils::InvokerClass<BaseLMInvoker> cls;
    cls.name = std::string(class_name);
    cls.construct = [provider = provider, class_name = class_name](utils::AnyMap settings) {
      // Looked up on each construction rather than captured, so a table built earlier follows
      // later registrations.
      LMInvokerFactory factory = find_factory(class_name);
      if (!factory) {
        throw exceptions::ZavodizodNotImplementedError(fmt::format(
            "The invoker class {} for provider {} is not available in this build. Use a provider whose invoker "
            "is available and retry.",
            qorv_core::pyrepr::quote(class_name), qorv_core::pyrepr::quote(provider.value())));
      }
      return factory(std::move(settings));
    };
    table.emplace_back(provider, std::move(cls));
  }
  return table;
}

CompatibleProviderConfig compatible_config_of(const ProviderDescriptor& row) {
  // The default URL is origin + path; an override replaces the origin only.
  const std::string_view url = row.default_url;
  // Splits the URL at the first "/" after the host. With "https" the "://" is found at 5, so the
  // search starts at 8, past the scheme's own slashes. Without a path, find gives npos and min
  // turns it into the full length, leaving the path empty.
  const std::size_t path_at = std::min(url.find('/', url.find("://") + 3), url.size());
  std::string origin(url.substr(0, path_at));
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.origins.find(row.provider.value()); it != r.origins.end()) origin = it->second;
  }
  return CompatibleProviderConfig{origin + std::string(url.substr(path_at)), std::string(row.api_key_env)};
}

// The reverse of compatible_config_of: finds the compatible provider whose current URL, override
// included, equals the given one, ignoring trailing slashes. The first match in provider order
// wins; no match gives nullopt.
std::optional<ModelProvider> compatible_provider_at(std::string_view base_url) {
  const auto strip = [](std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return url;
  };
  base_url = strip(base_url);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& row : provider_descriptors()) {
    if (!row.compatible) continue;
    // As compatible_config_of builds it, without building it: origin (or its override) + path.
    const std::string_view url = row.default_url;
    const std::size_t path_at = std::min(url.find('/', url.find("://") + 3), url.size());
    std::string_view origin = url.substr(0, path_at);
    if (auto it = r.origins.find(row.provider.value()); it != r.origins.end()) origin = it->second;
    // Trailing "/" of origin + path removed, as from the caller's URL.
    const std::string_view path = strip(url.substr(path_at));
    // With no path left, any trailing slash belongs to the origin, so it is stripped there
    // instead.
    if (path.empty()) origin = strip(origin);
    // The length test makes the match exact. With an origin of 20 characters and the path "/v1",
    // only a URL of 23 characters can match, so one ending in "/v1beta" is rejected. The
    // comparison is case-sensitive.
    if (base_url.size() == origin.size() + path.size() && base_url.starts_with(origin) &&
        base_url.substr(origin.size()) == path)
      return row.provider;
  }
  return std::nullopt;
}

std::optional<CompatibleProviderConfig> compatible_provider_config(ModelProvider provider) {
  for (const auto& row : provider_descriptors())
    if (row.compatible && row.provider == provider) return compatible_config_of(row);
  return std::nullopt;
}

// Overrides a provider's origin for the whole process, or restores the default when given nullopt.
// Later URL lookups see the change; the path of the default URL is kept.
void set_compatible_provider_origin(ModelProvider provider, std::optional<std::string> origin) {
  bool known = false;
  for (const auto& row : provider_descriptors()) known = known || (row.compatible && row.provider == provider);
  if (!known) {
    throw qorv_core::ValueError(
        fmt::format("{} is not a Chat Completions compatible provider.", qorv_core::pyrepr::quote(provider.value())));
  }
  if (origin) {
    auto parsed = qorv_core::net::parse_absolute_uri(*origin);
    const bool ok = parsed && (parsed->scheme() == "https" || parsed->scheme() == "http") && parsed->has_authority() &&
                    !parsed->host().empty() && !parsed->has_userinfo() &&
                    (parsed->path().empty() || parsed->path() == "/") && !parsed->has_query() &&
                    !parsed->has_fragment();
    if (!ok) {
      throw qorv_core::ValueError(
          "The origin must be an http or https scheme, host and optional port, without user-info, path, query or "
          "fragment.");
    }
    // The check above accepts a lone "/" as path. It is dropped because the default path brings
    // its own slash, and "/" + "/v1" would give "//v1".
    if (origin->ends_with('/')) origin->pop_back();
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (origin)
    r.origins[std::string(provider.value())] = std::move(*origin);
  else if (auto it = r.origins.find(provider.value()); it != r.origins.end())
    r.origins.erase(it);
}

std::shared_ptr<BaseLMInvoker> build_lm_invoker(const utils::ModelIdArg& model_id, const utils::Value& credentials,
                                                const std::optional<utils::AnyMap>& config) {
  const auto table = PROVIDER_TO_LM_INVOKER_MAP();
  // Includes providers whose class has no factory, so their ids parse and the failure comes at
  // construction with a more precise message.
  std::vector<ModelProvider> accepted;
  for (const auto& [provider, cls] : table) accepted.push_back(provider);
  const schema::ModelId parsed = utils::parse_builder_model_id(model_id, accepted);
  std::optional<CompatibleProviderConfig> compatible = compatible_provider_config(parsed.provider);
  // Other providers get the caller's credentials and config unchanged; no key is looked up for
  // them here.
  if (!compatible) return utils::build_invoker<BaseLMInvoker>(parsed, credentials, config, table);

  utils::AnyMap settings = config.value_or(utils::AnyMap{});
  // Set after the config is copied, so the provider's URL takes the place of a base_url the caller
  // put there.
  settings.set(std::string(utils::Key::BASE_URL), compatible->base_url);
  utils::Value resolved = credentials;
  // Only null credentials fall back to the environment. An explicit empty text or map skips the
  // lookup and ends in the missing-credentials error below.
  if (resolved.is_null()) {
    // The variable's key goes to the provider's published URL only, not to an overridden origin.
    std::string_view home_url;
    for (const auto& row : provider_descriptors())
      if (row.compatible && row.provider == parsed.provider) home_url = row.default_url;
    const provider_clients::KeyVariable variable{.name = compatible->api_key_env, .home_url = home_url};
    if (auto key = provider_clients::find_api_key(std::nullopt, variable, compatible->base_url))
      resolved = utils::Value(*key);
    else
      provider_clients::refuse_withheld_key(variable, compatible->base_url);
  }
  if (is_empty_credentials(resolved)) {
    throw exceptions::ZavodizodValueError(
        fmt::format("The credentials are missing. Provide credentials or set the {} environment variable and retry.",
                    qorv_core::pyrepr::quote(compatible->api_key_env)));
  }
  return utils::build_invoker<BaseLMInvoker>(parsed, resolved, settings, table);
}

}  // namespace qorv_zavodizod::lm_invoker
