// The Chat Completions routes: "openai/", the OpenAI-compatible providers under their prefixes,
// self-hosted OpenAI-compatible servers ("hosted_vllm/", "ollama_chat/") and "azure/". The request
// goes as it is, model name without its prefix.
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../api_client.hpp"
#include "../openai/client.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "routes.hpp"

namespace qorv_zavodizod::provider_clients::litellm {

namespace json = boost::json;
namespace oa = provider_clients::openai;
using qorv_core::Task;

namespace openai_route {

// Sent as the key to a server that needs none when the call gives none (the client always sends
// one).
constexpr std::string_view kNoKeyPlaceholder = "EMPTY";

// A provider served at an OpenAI-compatible address.
struct Compatible {
  std::string_view prefix;
  // Empty: the address must come from the call, the settings or `base_env`.
  std::string_view default_url;
  std::string_view key_env;
  // The variable naming the server's address (self-hosted servers).
  std::string_view base_env = {};
  // A server that may take no key: without one the placeholder is sent.
  bool key_optional = false;
  // Appended to the server's address (Ollama serves Chat Completions under "/v1").
  std::string_view path = "";
};

constexpr std::array kCompatible{
    Compatible{"dashscope", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", "DASHSCOPE_API_KEY"},
    Compatible{"deepinfra", "https://api.deepinfra.com/v1/openai", "DEEPINFRA_API_KEY"},
    Compatible{"deepseek", "https://api.deepseek.com/v1", "DEEPSEEK_API_KEY"},
    Compatible{"groq", "https://api.groq.com/openai/v1", "GROQ_API_KEY"},
    Compatible{"hosted_vllm", "", "HOSTED_VLLM_API_KEY", "HOSTED_VLLM_API_BASE", true},
    Compatible{"moonshot", "https://api.moonshot.ai/v1", "MOONSHOT_API_KEY"},
    Compatible{"novita", "https://api.novita.ai/openai/v1", "NOVITA_API_KEY"},
    Compatible{"ollama_chat", "http://localhost:11434", "OLLAMA_API_KEY", "OLLAMA_API_BASE", true, "/v1"},
    Compatible{"openrouter", "https://openrouter.ai/api/v1", "OPENROUTER_API_KEY"},
    Compatible{"together_ai", "https://api.together.xyz/v1", "TOGETHERAI_API_KEY"},
    Compatible{"zai", "https://api.z.ai/api/paas/v4", "ZAI_API_KEY"},
};

constexpr Compatible kOpenAI{"openai", constants::OPENAI_DEFAULT_URL, oa::API_KEY_ENV};

const Compatible& compatible_of(std::string_view prefix) {
  if (prefix == kOpenAI.prefix) return kOpenAI;
  for (const Compatible& row : kCompatible)
    if (row.prefix == prefix) return row;
  throw LiteLLMError("LiteLLMUnknownProvider",
                     fmt::format("{} is not an OpenAI-compatible provider.", qorv_core::pyrepr::quote(prefix)));
}

std::string trimmed(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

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

// Sends the call's Chat Completions request through `options` (key, address and query set).
Task<Completion> chat_completion(routes::Call call, oa::ClientOptions options, std::string model) {
  options.timeout = call.timeout;
  options.http_client = call.settings.http_client;
  auto client =
      routes::translated_now([&] { return std::make_shared<oa::OpenAIClient>(std::move(options)); });
  json::object request;
  request.reserve(call.kwargs.size() + 3);
  request["model"] = std::move(model);
  request["messages"] = std::move(call.messages);
  request["stream"] = call.stream;
  for (auto& entry : call.kwargs) request[entry.key()] = std::move(entry.value());
  // Only one of the two steps runs, and it takes the request.
  auto params = std::make_shared<json::object>(std::move(request));
  std::vector<std::string> sent = client->credentials(*params);
  co_return co_await routes::run_on(
      client, call.stream,
      [client, params]() -> Task<std::unique_ptr<ChunkStream>> {
        oa::EventStream events = co_await routes::translated(client->stream_chat_completion(std::move(*params)));
        co_return std::make_unique<OpenAIChunks>(client, std::move(events));
      },
      [client, params]() -> Task<json::value> {
        co_return co_await routes::translated(client->create_chat_completion(std::move(*params)));
      },
      std::move(sent));
}

}  // namespace openai_route

namespace opr = openai_route;

const std::vector<std::string_view>& routes::openai_compatible_prefixes() {
  static const std::vector<std::string_view> prefixes = [] {
    std::vector<std::string_view> out;
    for (const opr::Compatible& row : opr::kCompatible) out.push_back(row.prefix);
    return out;
  }();
  return prefixes;
}

Task<Completion> routes::openai_completion(Call call) { return openai_compatible_completion(std::move(call)); }

Task<Completion> routes::openai_compatible_completion(Call call) {
  const opr::Compatible& row = opr::compatible_of(call.provider);
  const std::optional<std::string> env_base = variable_value(row.base_env);
  // The address an environment key belongs to: the configured server, else the provider's own.
  const std::string home = env_base ? *env_base : std::string(row.default_url);
  std::optional<std::string> base = base_of(call);
  if (!base) base = home.empty() ? std::nullopt : std::optional<std::string>(home);
  if (!base)
    throw LiteLLMError("BadRequestError",
                       fmt::format("{} needs the server's address. Pass api_base with the call or set the {} "
                                   "environment variable and retry.",
                                   qorv_core::pyrepr::quote(call.provider), qorv_core::pyrepr::quote(row.base_env)));
  oa::ClientOptions options;
  if (row.key_optional) {
    options.api_key = find_key(call, row.key_env, home).value_or(std::string(opr::kNoKeyPlaceholder));
  } else if (auto key = find_key(call, row.key_env, home)) {
    options.api_key = std::move(*key);
  } else if (call.api_base && !env_key_may_go_to(*call.api_base, home)) {
    // A server of the caller's choosing may take no key; the provider's own key stays home.
    options.api_key = std::string(opr::kNoKeyPlaceholder);
  } else {
    options.api_key = require_key(call, row.key_env, home);
  }
  options.base_url = opr::trimmed(std::move(*base)) + std::string(row.path);
  std::string model = call.model;
  co_return co_await opr::chat_completion(std::move(call), std::move(options), std::move(model));
}

// "azure/<deployment>": the resource's address from the call, the settings or AZURE_API_BASE, the
// key from the call, the settings or AZURE_API_KEY (sent as "api-key"). With an API version (the
// call's, else AZURE_API_VERSION) the deployment's own path is called with "api-version"; without
// one, the resource's v1 API with the deployment as the model.
Task<Completion> routes::azure_completion(Call call) {
  constexpr std::string_view kKeyEnv = "AZURE_API_KEY";
  constexpr std::string_view kBaseEnv = "AZURE_API_BASE";
  const std::optional<std::string> env_base = variable_value(kBaseEnv);
  std::optional<std::string> base = base_of(call);
  if (!base) base = env_base;
  if (!base)
    throw LiteLLMError("BadRequestError",
                       "'azure' needs the resource's address. Pass api_base with the call or set the "
                       "'AZURE_API_BASE' environment variable and retry.");
  oa::ClientOptions options;
  // Without a configured address no host is an environment key's own.
  options.api_key = require_key(call, kKeyEnv, env_base.value_or(""));
  options.key_header = "api-key";
  std::string api_version = call.api_version ? *call.api_version : variable_value("AZURE_API_VERSION").value_or("");
  std::string url = opr::trimmed(std::move(*base));
  if (api_version.empty()) {
    options.base_url = url + std::string(constants::AZURE_OPENAI_URL_SUFFIX);
  } else {
    options.base_url = url + "/openai/deployments/" + path_segment(call.model);
    options.default_query.emplace_back("api-version", std::move(api_version));
  }
  std::string model = call.model;
  co_return co_await opr::chat_completion(std::move(call), std::move(options), std::move(model));
}

}  // namespace qorv_zavodizod::provider_clients::litellm
