// Asynchronous client of the Portkey gateway: its Chat Completions shaped universal API, plain and
// streamed, with the gateway's routing and authentication carried in x-portkey-* headers.
//
// The base URL is PORTKEY_PROXY when set (a self-hosted gateway, where the Portkey key is
// optional), else the hosted gateway, which needs the key (argument or PORTKEY_API_KEY). Errors
// are the OpenAI client layer's ("openai." kinds), which the Portkey error rows read.
//
// The client never retries and never asks the gateway to: "max_retries" is accepted (it is part
// of the client's identity for a client manager) but sent nowhere, so the invoker's retry
// configuration is the only one and n retries are n + 1 requests in all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "../api_client.hpp"
#include "../openai/client.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::provider_clients::portkey {

inline constexpr std::string_view API_KEY_ENV = "PORTKEY_API_KEY";
inline constexpr std::string_view PROXY_ENV = "PORTKEY_PROXY";
inline constexpr std::string_view HOSTED_URL = "https://api.portkey.ai/v1";
// The key goes to the hosted gateway or to the self-hosted one that PORTKEY_PROXY names.
inline constexpr KeyVariable API_KEY_VARIABLE{.name = API_KEY_ENV, .home_url = HOSTED_URL, .host_variable = PROXY_ENV};

// Gateway headers.
inline constexpr std::string_view API_KEY_HEADER = "x-portkey-api-key";
inline constexpr std::string_view CONFIG_HEADER = "x-portkey-config";
inline constexpr std::string_view PROVIDER_HEADER = "x-portkey-provider";
inline constexpr std::string_view CUSTOM_HOST_HEADER = "x-portkey-custom-host";
inline constexpr std::string_view STRICT_COMPLIANCE_HEADER = "x-portkey-strict-open-ai-compliance";
inline constexpr std::string_view REQUEST_TIMEOUT_HEADER = "x-portkey-request-timeout";

struct ClientOptions {
  // The Portkey key; none: PORTKEY_API_KEY.
  std::optional<std::string> api_key{};
  // Accepted and kept; never sent (see above).
  std::int64_t max_retries = 0;
  // Milliseconds the gateway allows the upstream call; also bounds each read of this client.
  // None (or 0): the gateway's own limit and the transport's default.
  std::optional<double> request_timeout{};
  // None: the header is left out.
  std::optional<bool> strict_open_ai_compliance{};
  // Gateway configuration identifier.
  std::optional<std::string> config{};
  std::optional<std::string> custom_host{};
  // Provider name or "@" catalog slug.
  std::optional<std::string> provider{};
  // The upstream provider's key, sent as "Authorization: Bearer <key>" ("Bearer " kept when given).
  std::optional<std::string> authorization{};
  // A caller-owned transport; none makes a private one, closed with the client.
  std::shared_ptr<qorv_core::net::HttpClient> http_client{};
};

class PortkeyClient {
 public:
  // Throws OpenAIError ("openai.OpenAIError") when the hosted gateway is used without a key, and
  // qorv_core::ValueError for a negative timeout or header values holding CR or LF.
  explicit PortkeyClient(ClientOptions options);
  // From keyword arguments: "api_key", "max_retries", "request_timeout",
  // "strict_open_ai_compliance", "config", "custom_host", "provider", "Authorization" and
  // "http_client" (an object leaf holding a qorv_core::net::HttpClient). Null entries count as
  // absent; any other name or a value of the wrong kind throws qorv_core::TypeError.
  static std::shared_ptr<PortkeyClient> from_kwargs(const utils::AnyMap& kwargs);

  PortkeyClient(const PortkeyClient&) = delete;
  PortkeyClient& operator=(const PortkeyClient&) = delete;

  // POST {base}/chat/completions with `params` as the body members (and the ApiClient request
  // options). The plain form sends "stream": false unless params say otherwise; the streamed form
  // sends "stream": true and returns the chunks up to "[DONE]".
  qorv_core::Task<boost::json::value> create_chat_completion(boost::json::object params);
  qorv_core::Task<openai::EventStream> stream_chat_completion(boost::json::object params);

  void close() { api_.close(); }
  bool is_closed() const noexcept { return api_.is_closed(); }
  const std::string& base_url() const noexcept { return api_.base_url(); }
  std::int64_t max_retries() const noexcept { return max_retries_; }
  // The secrets the client's requests carry (Portkey key, provider key).
  std::vector<std::string> credentials() const { return api_.credentials(); }
  // And those a request made from `params` adds (its "extra_headers").
  std::vector<std::string> credentials(const boost::json::object& params) const { return api_.credentials(params); }

 private:
  std::int64_t max_retries_;
  ApiClient api_;
};

}  // namespace qorv_zavodizod::provider_clients::portkey
