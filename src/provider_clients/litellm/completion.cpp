#include "completion.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "../api_key.hpp"
#include "../openai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "routes.hpp"

namespace qorv_zavodizod::provider_clients::litellm {

namespace json = boost::json;
namespace oa = provider_clients::openai;
using qorv_core::Task;

namespace completion_layer {

using Route = Task<Completion> (*)(routes::Call);

// Routed providers by prefix.
const std::map<std::string, Route, std::less<>>& route_table() {
  static const std::map<std::string, Route, std::less<>> table{
      {"anthropic", &routes::anthropic_completion},
      {"openai", &routes::openai_completion},
  };
  return table;
}

struct SettingsRegistry {
  std::mutex mutex;
  std::map<std::string, ProviderSettings, std::less<>> by_provider;
};

SettingsRegistry& settings_registry() {
  static SettingsRegistry r;
  return r;
}

ProviderSettings settings_of(std::string_view provider) {
  SettingsRegistry& r = settings_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_provider.find(provider);
  return it == r.by_provider.end() ? ProviderSettings{} : it->second;
}

std::optional<double> take_timeout(json::object& kwargs) {
  auto it = kwargs.find("timeout");
  if (it == kwargs.end()) return std::nullopt;
  const json::value value = it->value();
  kwargs.erase(it);
  if (value.is_null()) return std::nullopt;
  std::optional<double> seconds;
  if (value.is_int64()) seconds = static_cast<double>(value.get_int64());
  if (value.is_uint64()) seconds = static_cast<double>(value.get_uint64());
  if (value.is_double()) seconds = value.get_double();
  if (!seconds || !(*seconds >= 0.0))
    throw LiteLLMError("UnsupportedParamsError", "timeout must be a non-negative number of seconds.");
  return seconds;
}

}  // namespace completion_layer

namespace cl = completion_layer;

LiteLLMError::LiteLLMError(std::string_view kind, const std::string& message)
    : ProviderError(std::string(KIND_PREFIX) + std::string(kind), message) {}

void set_provider_settings(std::string_view provider, std::optional<ProviderSettings> settings) {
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

std::vector<std::string_view> supported_providers() {
  std::vector<std::string_view> out;
  for (const auto& [name, route] : cl::route_table()) out.emplace_back(name);
  return out;
}

std::string kind_for(std::string_view kind, std::optional<int> status) {
  std::string_view mapped = kind;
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

LiteLLMError from_provider_error(const ProviderError& error) {
  ProviderError copy = error;
  copy.qualified_type = kind_for(error.kind(), error.http_status());
  return LiteLLMError(std::move(copy));
}

Task<Completion> acompletion(std::string model, json::array messages, bool stream, json::object kwargs) {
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
  for (std::string_view retries : {"num_retries", "max_retries"}) {
    if (kwargs.contains(retries))
      throw LiteLLMError("UnsupportedParamsError",
                         fmt::format("{} is not taken: the completion layer never retries. Set the retries in the "
                                     "caller's retry configuration and retry.",
                                     qorv_core::pyrepr::quote(retries)));
  }
  routes::Call call;
  call.timeout = cl::take_timeout(kwargs);
  call.model = model.substr(slash + 1);
  call.messages = std::move(messages);
  call.stream = stream;
  call.kwargs = std::move(kwargs);
  call.settings = cl::settings_of(route->first);
  co_return co_await route->second(std::move(call));
}

// ---- routes

std::string routes::require_key(const ProviderSettings& settings, const KeyVariable& variable,
                                std::string_view provider) {
  // The variable's key goes to the provider's own URL only, not to an api_base of the settings.
  if (auto key = find_api_key(settings.api_key, variable, settings.api_base.value_or(std::string(variable.home_url))))
    return *key;
  throw LiteLLMError("AuthenticationError",
                     fmt::format("The API key of {} is missing. Set the {} environment variable or the provider's "
                                 "api_key in the completion layer's settings (which an api_base of your own needs) "
                                 "and retry.",
                                 qorv_core::pyrepr::quote(provider), qorv_core::pyrepr::quote(variable.name)));
}

namespace completion_layer {

// The chunks of an OpenAI stream; the client is closed with the stream.
class OpenAIChunks : public ChunkStream {
 public:
  OpenAIChunks(std::shared_ptr<oa::OpenAIClient> client, oa::EventStream events)
      : client_(std::move(client)), events_(std::move(events)) {}
  ~OpenAIChunks() override { client_->close(); }

  Task<const json::value*> next() override {
    const json::value* chunk = nullptr;
    if (routes::translated_now([&] { return events_.poll_borrowed(chunk); })) co_return chunk;
    co_return co_await routes::translated(events_.next_borrowed());
  }

 private:
  std::shared_ptr<oa::OpenAIClient> client_;
  oa::EventStream events_;
};

}  // namespace completion_layer

Task<Completion> routes::openai_completion(Call call) {
  auto client = client_for<oa::OpenAIClient, oa::ClientOptions>(call, oa::API_KEY_VARIABLE, "openai");
  json::object request;
  request.reserve(call.kwargs.size() + 3);
  request["model"] = call.model;
  request["messages"] = std::move(call.messages);
  request["stream"] = call.stream;
  for (auto& entry : call.kwargs) request[entry.key()] = std::move(entry.value());
  // Only one of the two steps runs, and it takes the request.
  auto params = std::make_shared<json::object>(std::move(request));
  co_return co_await run_on(
      client, call.stream,
      [client, params]() -> Task<std::unique_ptr<ChunkStream>> {
        oa::EventStream events = co_await translated(client->stream_chat_completion(std::move(*params)));
        co_return std::make_unique<cl::OpenAIChunks>(client, std::move(events));
      },
      [client, params]() -> Task<json::value> {
        co_return co_await translated(client->create_chat_completion(std::move(*params)));
      });
}

}  // namespace qorv_zavodizod::provider_clients::litellm
