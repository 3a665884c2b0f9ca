// A completion interface over the library's own provider clients. A model named
// "<provider>/<model>" goes to that provider's client ("openai": Chat Completions as it is;
// "anthropic": the Messages API, converted both ways); the answer comes back in the Chat
// Completions shape, one completion or its chunks, and every failure as a ProviderError under a
// "litellm." kind name.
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

// Process-wide settings of `provider` ("openai", "anthropic"), read at every call; none resets
// them. Throws qorv_core::ValueError for a provider the layer does not route.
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
// transport default) and the request options "extra_headers", "extra_query" and "extra_body".
// Failures, all LiteLLMError:
//   - "LiteLLMUnknownProvider": a model without a prefix, or a prefix the layer does not route;
//   - "UnsupportedParamsError": "num_retries" or "max_retries" (retries are the caller's), a
//     "timeout" that is not a non-negative number, or a member the provider cannot take;
//   - "AuthenticationError": no key given and the provider's key variable unset, before any request;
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
