/*
 * Sends chat completions through a Portkey gateway, either the hosted one or the one named by the
 * proxy environment variable. The constructor turns the caller's options into ApiClient settings
 * through api_options, which picks the base URL and fills in the gateway headers, credentials and
 * timeout. The two completion methods then differ mainly in how they treat the "stream" member and
 * in what they return.
 */
#include "provider_clients/portkey/client.hpp"

#include <cstdlib>

#include "provider_clients/api_key.hpp"
#include "provider_clients/openai/errors.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "utils/settings_reader.hpp"

namespace qorv_zavodizod::provider_clients::portkey {

namespace json = boost::json;
namespace net = qorv_core::net;
using qorv_core::Task;

namespace portkey_client {
namespace {

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// getenv needs a null-terminated name, hence the string copy. A variable set to nothing counts as
// unset.
std::optional<std::string> proxy_url() {
  const char* value = std::getenv(std::string(PROXY_ENV).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

ApiClientOptions api_options(ClientOptions options) {
  const std::optional<std::string> proxy = proxy_url();
  // The key lookup is given the same URL that becomes base_url below, so it knows where the key
  // would be sent.
  const std::optional<std::string> key =
      find_api_key(options.api_key, API_KEY_VARIABLE, proxy ? *proxy : std::string(HOSTED_URL));
  // A key is required only for the hosted gateway; with a proxy the client can be built without
  // one.
  if (!proxy && !key)
    throw openai::OpenAIError("openai.OpenAIError",
                              "The Portkey API key is missing: pass api_key to the client or set the PORTKEY_API_KEY "
                              "environment variable (a self-hosted gateway is reached through PORTKEY_PROXY).");
  if (options.request_timeout && *options.request_timeout < 0)
    throw qorv_core::ValueError("request_timeout must not be negative");

  ApiClientOptions o;
  o.base_url = proxy ? *proxy : std::string(HOSTED_URL);
  // Zero counts as no timeout: neither the local limit nor the gateway header is set.
  const bool timed = options.request_timeout && *options.request_timeout > 0;
  // request_timeout is in milliseconds and the local limit in seconds, so 2500 becomes 2.5 here
  // while the header below carries the undivided 2500.
  if (timed) o.timeout = *options.request_timeout / 1000.0;
  o.http_client = std::move(options.http_client);
  o.default_headers.add("Accept", "application/json");
  o.default_headers.add("Content-Type", "application/json");
  if (given(options.config)) o.default_headers.add(std::string(CONFIG_HEADER), *options.config);
  if (given(options.provider)) o.default_headers.add(std::string(PROVIDER_HEADER), *options.provider);
  if (given(options.custom_host)) o.default_headers.add(std::string(CUSTOM_HOST_HEADER), *options.custom_host);
  // Tests whether the option was given, not its value: false is sent as "false", and only an unset
  // option leaves the header out.
  if (options.strict_open_ai_compliance)
    o.default_headers.add(std::string(STRICT_COMPLIANCE_HEADER), *options.strict_open_ai_compliance ? "true" : "false");
  if (timed)
    o.default_headers.add(std::string(REQUEST_TIMEOUT_HEADER), qorv_core::pyrepr::float_repr(*options.request_timeout));
  // Both keys are credentials: masked in every error text the client raises.
  if (key) {
    o.auth.headers.add(std::string(API_KEY_HEADER), *key);
    o.auth.secrets.push_back(*key);
  }
  if (given(options.authorization)) {
    const std::string& value = *options.authorization;
    // "Bearer abc" and "abc" both send "Bearer abc" and record the secret "abc". The 7 below is
    // the length of the scheme with its space; leaving it out lets the token be masked where it
    // appears alone.
    const bool has_scheme = value.starts_with("Bearer ");
    o.auth.headers.add("Authorization", has_scheme ? value : "Bearer " + value);
    o.auth.secrets.push_back(has_scheme ? value.substr(7) : value);
  }
  // Failures therefore carry the "openai." kind names and can be caught as OpenAIError.
  o.errors = openai::error_policy();
  o.name = "Portkey";
  return o;
}

// Static, so the pointer handed to post_stream stays valid while the request is suspended.
const json::object& stream_member() {
  static const json::object forced{{"stream", true}};
  return forced;
}

}  // namespace
}  // namespace portkey_client

// api_options runs in the initializer list, so a missing key or a negative timeout makes
// construction itself throw.
PortkeyClient::PortkeyClient(ClientOptions options)
    : max_retries_(options.max_retries), api_(portkey_client::api_options(std::move(options))) {}

std::shared_ptr<PortkeyClient> PortkeyClient::from_kwargs(const utils::AnyMap& kwargs) {
  utils::SettingsReader in(kwargs, "Portkey client");
  ClientOptions o;
  o.api_key = in.optional_text("api_key");
  // Assigned only when given, so the default in ClientOptions survives otherwise.
  if (auto retries = in.optional_int("max_retries")) o.max_retries = *retries;
  o.request_timeout = in.optional_number("request_timeout");
  o.strict_open_ai_compliance = in.optional_flag("strict_open_ai_compliance");
  o.config = in.optional_text("config");
  o.custom_host = in.optional_text("custom_host");
  o.provider = in.optional_text("provider");
  o.authorization = in.optional_text("Authorization");
  o.http_client = in.optional_object<net::HttpClient>("http_client", "a qorv_core HttpClient");
  // Must come after the last read, because it settles which names were left unread.
  in.finish();
  return std::make_shared<PortkeyClient>(std::move(o));
}

Task<json::value> PortkeyClient::create_chat_completion(json::object params) {
  // Refused up front because this method parses the reply as one JSON value, which an event stream
  // is not.
  if (const json::value* s = params.if_contains("stream"); s && s->is_bool() && s->get_bool())
    throw qorv_core::ValueError("create_chat_completion does not stream; use stream_chat_completion");
  // Makes the choice explicit in the request; a "stream" member already present is left as it is.
  if (!params.contains("stream")) params["stream"] = false;
  co_return co_await api_.post_json("/chat/completions", std::move(params));
}

Task<openai::EventStream> PortkeyClient::stream_chat_completion(json::object params) {
  // Chat completion streams close with a "[DONE]" event, and the options require it, so that a
  // stream cut short can be told from a finished one.
  net::SseOptions options{.end_marker = "[DONE]", .require_end_marker = true};
  co_return openai::EventStream(
      co_await api_.post_stream("/chat/completions", std::move(params), std::move(options), &portkey_client::stream_member()));
}

}  // namespace qorv_zavodizod::provider_clients::portkey
