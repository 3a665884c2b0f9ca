// A completion interface over the library's own provider clients. A model named
// "<provider>/<model>" goes to that provider's client: Chat Completions as it is for "openai",
// "azure", the OpenAI-compatible providers and self-hosted servers ("hosted_vllm", "ollama_chat");
// converted both ways for "anthropic" (Messages API), "gemini" and "vertex_ai" (generateContent)
// and "bedrock" (Converse). The answer comes back in the Chat Completions shape, one completion or
// its chunks, and every failure as a ProviderError under a "litellm." kind name.
//
// A key read from a provider's environment variable goes only to that provider's own host (or
// the address its companion variable names): a call whose "api_base" points elsewhere must pass
// "api_key" itself (OpenAI-compatible servers are then sent a placeholder key).
//
// The layer never retries and sends no retry count: retrying is the caller's. It computes no
// timeout from anything but the call's own "timeout".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "../api_errors.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/task.hpp"

namespace qorv_zavodizod::provider_clients::litellm {

// Starts every kind name of this layer's failures.
inline constexpr std::string_view KIND_PREFIX = "litellm.";

class LiteLLMError : public ProviderError {
 public:
  // `kind` without the prefix ("RateLimitError").
  LiteLLMError(std::string_view kind, const std::string& message);
  explicit LiteLLMError(ProviderError&& error) : ProviderError(std::move(error)) {}
};

// Where the calls routed to one provider go. Unset fields take the provider's defaults: its
// public URL, its key variable, a private transport per call.
struct ProviderSettings {
  std::optional<std::string> api_base;
  std::optional<std::string> api_key;
  // A caller-owned transport, never closed by the layer.
  std::shared_ptr<qorv_core::net::HttpClient> http_client;
};

// Process-wide settings of `provider` (a routed prefix), read at every call and overridden by
// the call's own "api_base" and "api_key"; none resets them. Throws qorv_core::ValueError for a provider the layer does not route.
void set_provider_settings(std::string_view provider, std::optional<ProviderSettings> settings);

// The routed provider prefixes, sorted.
std::vector<std::string_view> supported_providers();

// The chunks of a streamed completion, in the Chat Completions chunk shape.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  // The next chunk, valid until the next call; null at the end of the stream.
  virtual qorv_core::Task<const boost::json::value*> next() = 0;
};

struct Completion {
  // The completion of a call that does not stream.
  boost::json::value response;
  // The chunks of a call that streams.
  std::unique_ptr<ChunkStream> chunks;
  // The secrets the call carried, for masking errors read from the answer.
  std::vector<std::string> credentials;
};

// One completion of `model` ("<provider>/<model>") for Chat Completions `messages`. `kwargs` are
// the call's further arguments: request members in the Chat Completions vocabulary, plus
// "timeout" (seconds for connecting, each read and the whole call; absent or null gives the
// transport default), "api_base" (or "base_url"), "api_key", "api_version" (Azure) and the
// request options "extra_headers" (every route), "extra_query" and "extra_body" (Chat Completions
// and Anthropic routes). Routes take their provider's own arguments too: "vertex_project",
// "vertex_location", "vertex_credentials" (key contents or file path) on "vertex_ai";
// "aws_access_key_id", "aws_secret_access_key", "aws_session_token", "aws_profile_name",
// "aws_region_name" on "bedrock".
// Failures, all LiteLLMError:
//   - "LiteLLMUnknownProvider": a model without a prefix, or a prefix the layer does not route;
//   - "UnsupportedParamsError": "num_retries" or "max_retries" (retries are the caller's), a
//     "timeout" that is not a non-negative number, or a member the provider cannot take;
//   - "AuthenticationError": no key given and the provider's key variable unset (or withheld from
//     a foreign api_base), before any request;
//   - "BadRequestError": a message or part the provider cannot take, or no address for a
//     provider that has none of its own ("azure", "hosted_vllm"), before any request;
//   - the provider's failures under their "litellm." names (see kind_for).
qorv_core::Task<Completion> acompletion(std::string model, boost::json::array messages, bool stream,
                                        boost::json::object kwargs);

// The "litellm." kind of a provider client failure of kind `kind` (without its prefix) and
// `status`: 503 and 529 give "ServiceUnavailableError", "APITimeoutError" gives "Timeout", the
// other kinds keep their name.
std::string kind_for(std::string_view kind, std::optional<int> status);

// The failure a provider reports inside an answer, with its status (none: no status) and its
// error code: the kind of the status, else of a known code ("rate_limit_exceeded",
// "invalid_api_key", "model_not_found", "context_length_exceeded", "insufficient_quota"), else
// "APIError". `code` and `body` are kept on the error.
LiteLLMError embedded_error(std::optional<int> status, const boost::json::value& code, const std::string& message,
                            boost::json::value body);

// `error` under its "litellm." kind, every other field kept.
LiteLLMError from_provider_error(const ProviderError& error);

}  // namespace qorv_zavodizod::provider_clients::litellm
