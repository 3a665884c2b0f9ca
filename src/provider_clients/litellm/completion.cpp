/*
 * Turns a "<provider>/<model>" name into a call on one of the provider routes and puts failures
 * under this layer's kind names. acompletion picks the route from a fixed table, moves the layer's
 * own arguments out of kwargs into a routes::Call, adds a copy of the provider's stored settings
 * and awaits the route. The helpers at the end serve the routes: they choose the base URL and key,
 * take arguments out of kwargs and refuse parameters. The stored settings are the only mutable
 * state shared between calls, and a mutex guards them.
 */
#include "completion.hpp"

#include <algorithm>
#include <map>
#include <mutex>


#include <fmt/format.h>

#include "../api_key.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "routes.hpp"

namespace qorv_zavodizod::provider_clients::litellm {

namespace json = boost::json;
using qorv_core::Task;

namespace completion_layer {

using Route = Task<Completion> (*)(routes::Call);

// Routed providers by prefix.
const std::map<std::string, Route, std::less<>>& route_table() {
  // Built once, on first use, and constant afterwards, so lookups need no lock. The transparent
  // std::less<> lets find and contains take a string_view without building a string.
  static const std::map<std::string, Route, std::less<>> table = [] {
    std::map<std::string, Route, std::less<>> t{
        {"anthropic", &routes::anthropic_completion},
        {"azure", &routes::azure_completion},
        {"bedrock", &routes::bedrock_completion},
        {"gemini", &routes::gemini_completion},
        {"openai", &routes::openai_completion},
        {"vertex_ai", &routes::gemini_completion},
    };
    // emplace leaves an existing key alone, so a prefix that also appears in the list above keeps
    // its dedicated route.
    for (std::string_view prefix : routes::openai_compatible_prefixes())
      t.emplace(std::string(prefix), &routes::openai_compatible_completion);
    return t;
  }();
  return table;
}

// Hold mutex for every access to by_provider. A provider without an entry simply has default
// settings.
struct SettingsRegistry {
  std::mutex mutex;
  std::map<std::string, ProviderSettings, std::less<>> by_provider;
};

SettingsRegistry& settings_registry() {
  static SettingsRegistry r;
  return r;
}

// Returns a copy, so the lock is released before the request starts and a later change of settings
// does not reach a call already under way. The copied shared_ptr also keeps the transport alive
// for that call.
ProviderSettings settings_of(std::string_view provider) {
  SettingsRegistry& r = settings_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_provider.find(provider);
  return it == r.by_provider.end() ? ProviderSettings{} : it->second;
}

// Removes "timeout" from kwargs as it reads it, so that it does not stay among the request
// members. Absent and null both give nullopt.
std::optional<double> take_timeout(json::object& kwargs) {
  auto it = kwargs.find("timeout");
  if (it == kwargs.end()) return std::nullopt;
  // Copied because the erase below destroys the element the iterator refers to.
  const json::value value = it->value();
  kwargs.erase(it);
  if (value.is_null()) return std::nullopt;
  std::optional<double> seconds;
  if (value.is_int64()) seconds = static_cast<double>(value.get_int64());
  if (value.is_uint64()) seconds = static_cast<double>(value.get_uint64());
  if (value.is_double()) seconds = value.get_double();
  // Written as a negated >= so that NaN is refused along with negative numbers. A string or a
  // boolean matches none of the number types above and leaves seconds empty; 0 is accepted.
  if (!seconds || !(*seconds >= 0.0))
    throw LiteLLMError("UnsupportedParamsError", "timeout must be a non-negative number of seconds.");
  return seconds;
}

}  // namespace completion_layer

namespace cl = completion_layer;

LiteLLMError::LiteLLMError(std::string_view kind, const std::string& message)
    : ProviderError(std::string(KIND_PREFIX) + std::string(kind), message) {}

void set_provider_settings(std::string_view provider, std::optional<ProviderSettings> settings) {
  // Checked before the lock is taken, so an unknown provider changes nothing. Passing nullopt for
  // a known one drops its entry, and doing so twice is harmless.
  if (!cl::route_table().contains(provider))
    throw qorv_core::ValueError(
        fmt::format("{} is not a provider of the completion layer.", qorv_core::pyrepr::quote(provider)));
  cl::SettingsRegistry& r = cl::settings_registry();
  std::lock_guard lock(r.mutex);
  if (settings)
    r.by_provider[std::string(provider)] = std::move(*settings);
  else if (auto it = r.by_provider.find(provider); it != r.by_provider.end())
    r.by_provider.erase(it);
}

// The views point into the keys of the static table, so they stay valid after the call; the map's
// order makes the list sorted.
std::vector<std::string_view> supported_providers() {
  std::vector<std::string_view> out;
  for (const auto& [name, route] : cl::route_table()) out.emplace_back(name);
  return out;
}

std::string kind_for(std::string_view kind, std::optional<int> status) {
  std::string_view mapped = kind;
  // The status is tested first and outweighs the name: "RateLimitError" with 503 becomes
  // "litellm.ServiceUnavailableError", while with 429 it stays "litellm.RateLimitError".
  if (status && (*status == 503 || *status == 529))
    mapped = "ServiceUnavailableError";
  else if (kind == "APITimeoutError")
    mapped = "Timeout";
  else if (kind == "OverloadedError")
    mapped = "ServiceUnavailableError";
  return std::string(KIND_PREFIX) + std::string(mapped);
}

LiteLLMError embedded_error(std::optional<int> status, const json::value& code, const std::string& message,
                            json::value body) {
  std::string_view kind = "APIError";
  // The code chooses the kind only when there is no status: "insufficient_quota" alone gives
  // "litellm.RateLimitError". An unknown or non-string code leaves "APIError".
  if (status) {
    kind = common_status_kind(*status);
  } else if (code.is_string()) {
    static constexpr std::pair<std::string_view, std::string_view> kCodeKinds[] = {
        {"context_length_exceeded", "ContextWindowExceededError"},
        {"insufficient_quota", "RateLimitError"},
        {"invalid_api_key", "AuthenticationError"},
        {"model_not_found", "NotFoundError"},
        {"rate_limit_exceeded", "RateLimitError"},
    };
    for (const auto& [name, code_kind] : kCodeKinds)
      if (code.get_string() == name) kind = code_kind;
  }
  ProviderError error(kind_for(kind, status), message);
  if (status) error.status_code = json::value(*status);
  error.code = code;
  error.body = std::move(body);
  return LiteLLMError(std::move(error));
}

// Works on a copy and replaces only its qualified_type. The status found in the AWS response map
// helps to choose the kind but is not written back to the error.
LiteLLMError from_provider_error(const ProviderError& error) {
  ProviderError copy = error;
  std::string_view kind = error.kind();
  std::optional<int> status = error.http_status();
  // The AWS layer keeps the status in the SDK's response map.
  if (!status && error.aws_response && error.aws_response->is_object())
    if (const auto* meta = error.aws_response->get_object().if_contains("ResponseMetadata"); meta && meta->is_object())
      if (const auto* code = meta->get_object().if_contains("HTTPStatusCode"); code && code->is_int64())
        status = static_cast<int>(code->get_int64());
  if (!std::string_view(error.qualified_type).starts_with("openai.") &&
      !std::string_view(error.qualified_type).starts_with("anthropic.")) {
    // The Google and AWS clients name their failures their SDKs' way: the layer's names come from
    // the status, else from what failed.
    static constexpr std::pair<std::string_view, std::string_view> kLocalKinds[] = {
        {"ClientError", "BadRequestError"},          {"ConnectTimeoutError", "APITimeoutError"},
        {"DeadlineExceeded", "APITimeoutError"},     {"EndpointConnectionError", "APIConnectionError"},
        {"InvalidRegionError", "BadRequestError"},   {"NoCredentialsError", "AuthenticationError"},
        {"ParamValidationError", "BadRequestError"}, {"PartialCredentialsError", "AuthenticationError"},
        {"ProfileNotFound", "AuthenticationError"},  {"ReadTimeoutError", "APITimeoutError"},
        {"ResponseStreamingError", "InternalServerError"}, {"Unauthenticated", "AuthenticationError"},
    };
    // A status of 400 or more decides the kind. Otherwise the name is looked up, and kind_for may
    // map it again: "ReadTimeoutError" becomes "APITimeoutError" here and "litellm.Timeout" there.
    if (status && *status >= 400) {
      kind = common_status_kind(*status);
    } else {
      // No mapped name is itself a key of the table, so changing kind inside the loop cannot set
      // off a second replacement.
      for (const auto& [name, mapped] : kLocalKinds)
        if (kind == name) kind = mapped;
    }
  }
  copy.qualified_type = kind_for(kind, status);
  return LiteLLMError(std::move(copy));
}

Task<Completion> acompletion(std::string model, json::array messages, bool stream, json::object kwargs) {
  // Only the first slash separates, so "bedrock/a/b" gives the provider "bedrock" and the model
  // "a/b". The provider view points into model, which must therefore stay unchanged while the view
  // is in use.
  const std::size_t slash = model.find('/');
  const std::string_view provider =
      slash == std::string::npos ? std::string_view{} : std::string_view(model).substr(0, slash);
  const auto& table = cl::route_table();
  auto route = table.find(provider);
  if (route == table.end()) {
    std::string routed;
    for (std::string_view name : supported_providers()) routed += (routed.empty() ? "" : ", ") + std::string(name);
    throw LiteLLMError("LiteLLMUnknownProvider",
                       fmt::format("No provider is routed for the model {}. Name the model as '<provider>/<model>' "
                                   "with one of the providers {} and retry.",
                                   qorv_core::pyrepr::quote(model), routed));
  }
  // Presence alone is refused, even with a null value.
  for (std::string_view retries : {"num_retries", "max_retries"}) {
    if (kwargs.contains(retries))
      throw LiteLLMError("UnsupportedParamsError",
                         fmt::format("{} is not taken: the completion layer never retries. Set the retries in the "
                                     "caller's retry configuration and retry.",
                                     qorv_core::pyrepr::quote(retries)));
  }
  // The layer's arguments must be taken out before kwargs is moved into the call below, since what
  // is left there goes on to the route.
  routes::Call call;
  call.provider = route->first;
  call.timeout = cl::take_timeout(kwargs);
  call.api_base = routes::take_text(kwargs, "api_base");
  // Both names may be given if their texts are equal; either one alone sets api_base.
  if (auto base_url = routes::take_text(kwargs, "base_url")) {
    if (call.api_base && *call.api_base != *base_url)
      throw LiteLLMError("UnsupportedParamsError",
                         "'api_base' and 'base_url' name different URLs. Give one of them and retry.");
    call.api_base = std::move(base_url);
  }
  call.api_key = routes::take_text(kwargs, "api_key");
  // An empty key counts as not given, which lets find_key go on to the settings and the
  // environment variable.
  if (call.api_key && call.api_key->empty()) call.api_key.reset();
  call.api_version = routes::take_text(kwargs, "api_version");
  // Checked here for every route before any of them starts, but left in kwargs: a route removes it
  // with take_extra_headers.
  if (const json::value* headers = kwargs.if_contains("extra_headers"); headers && !headers->is_null()) {
    bool texts = headers->is_object();
    if (texts)
      for (const auto& entry : headers->get_object()) texts = texts && entry.value().is_string();
    if (!texts)
      throw LiteLLMError("UnsupportedParamsError", "'extra_headers' must be a map of header names to texts.");
  }
  call.model = model.substr(slash + 1);
  call.messages = std::move(messages);
  call.stream = stream;
  call.kwargs = std::move(kwargs);
  call.settings = cl::settings_of(route->first);
  co_return co_await route->second(std::move(call));
}

// ---- shared by the routes

std::optional<std::string> routes::base_of(const Call& call) {
  // The call's address wins over the settings'. nullopt means neither names one, and find_key then
  // falls back to the provider's home URL.
  return call.api_base ? call.api_base : call.settings.api_base;
}

bool routes::env_key_may_go_to(std::string_view url, std::string_view home_url) {
  return variable_key_goes_to(KeyVariable{.name = {}, .home_url = home_url}, url);
}

std::optional<std::string> routes::find_key(const Call& call, std::string_view env_var, std::string_view home_url) {
  // A key passed with the call is returned before any look at the address, so it is used with
  // whatever base URL the call has.
  if (call.api_key && !call.api_key->empty()) return call.api_key;
  // The kit's rule: the variable's key goes only to the provider's own origin, whichever base URL
  // (the call's or the settings') the request would take.
  const auto base = base_of(call);
  return find_api_key(call.settings.api_key, KeyVariable{.name = env_var, .home_url = home_url},
                      base ? std::string_view(*base) : home_url);
}

std::string routes::require_key(const Call& call, std::string_view env_var, std::string_view home_url) {
  if (auto key = find_key(call, env_var, home_url)) return *key;
  const KeyVariable variable{.name = env_var, .home_url = home_url};
  // Asks again as if the request went to the home URL and without the settings' key. A key found
  // now means the address was the obstacle, so the message can say that instead of calling the key
  // missing.
  if (find_api_key(std::nullopt, variable, home_url))
    throw LiteLLMError("AuthenticationError",
                       fmt::format("The {} environment variable is sent only to the own host of {}, not to the "
                                   "api_base given. Pass api_key with the call and retry.",
                                   qorv_core::pyrepr::quote(env_var), qorv_core::pyrepr::quote(call.provider)));
  throw LiteLLMError("AuthenticationError",
                     fmt::format("The API key of {} is missing. Set the {} environment variable or pass api_key "
                                 "with the call and retry.",
                                 qorv_core::pyrepr::quote(call.provider), qorv_core::pyrepr::quote(env_var)));
}

// Empties the entry as it reads, so a second call on the same Call returns no headers.
std::vector<std::pair<std::string, std::string>> routes::take_extra_headers(Call& call) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = call.kwargs.find("extra_headers");
  if (it == call.kwargs.end()) return out;
  const json::value value = it->value();
  call.kwargs.erase(it);
  if (value.is_null()) return out;
  if (!value.is_object())
    throw LiteLLMError("UnsupportedParamsError", "'extra_headers' must be a map of header names to texts.");
  for (const auto& entry : value.get_object()) {
    if (!entry.value().is_string())
      throw LiteLLMError("UnsupportedParamsError",
                         fmt::format("The extra header {} is not a text.", qorv_core::pyrepr::quote(entry.key())));
    out.emplace_back(entry.key(), entry.value().get_string());
  }
  return out;
}

// Absent and null both give nullopt, but an empty text is returned as it is. The entry is already
// gone from kwargs when a wrong type makes text_argument throw.
std::optional<std::string> routes::take_text(json::object& kwargs, std::string_view name) {
  auto it = kwargs.find(name);
  if (it == kwargs.end()) return std::nullopt;
  const json::value value = it->value();
  kwargs.erase(it);
  if (value.is_null()) return std::nullopt;
  return text_argument(value, name);
}

std::string routes::text_argument(const json::value& value, std::string_view name) {
  if (!value.is_string())
    throw LiteLLMError("UnsupportedParamsError", fmt::format("{} must be a text.", qorv_core::pyrepr::quote(name)));
  return std::string(value.get_string());
}

// Returns quietly for an empty list, so a route can collect unsupported names and pass them on
// without a check; several names are reported in one error.
void routes::refuse(std::string_view provider, const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::string listed;
  for (const auto& name : names) listed += (listed.empty() ? "" : ", ") + qorv_core::pyrepr::quote(name);
  throw LiteLLMError("UnsupportedParamsError",
                     fmt::format("{} does not support the parameters [{}]. Remove them and retry.",
                                 qorv_core::pyrepr::quote(provider), listed));
}

}  // namespace qorv_zavodizod::provider_clients::litellm
