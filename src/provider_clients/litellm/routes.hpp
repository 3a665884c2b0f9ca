// The provider routes of the completion layer (completion.hpp), one source file each.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "../api_key.hpp"
#include "qorv_core/net/errors.hpp"
#include "completion.hpp"

namespace qorv_zavodizod::provider_clients::litellm::routes {

// One call as a route receives it: the routed prefix, the model without it, the request members
// (the connection, timeout and retry arguments already taken out) and the provider's settings.
struct Call {
  std::string provider;
  std::string model;
  boost::json::array messages;
  bool stream = false;
  boost::json::object kwargs;
  std::optional<double> timeout;
  // The call's own "api_base" (or "base_url"), "api_key" and "api_version".
  std::optional<std::string> api_base;
  std::optional<std::string> api_key;
  std::optional<std::string> api_version;
  ProviderSettings settings;
};

// The routes; one route may serve several prefixes (call.provider tells which).
qorv_core::Task<Completion> openai_completion(Call call);
qorv_core::Task<Completion> openai_compatible_completion(Call call);
qorv_core::Task<Completion> azure_completion(Call call);
qorv_core::Task<Completion> anthropic_completion(Call call);
qorv_core::Task<Completion> gemini_completion(Call call);
qorv_core::Task<Completion> bedrock_completion(Call call);

// The prefixes openai_compatible_completion serves.
const std::vector<std::string_view>& openai_compatible_prefixes();

// The base URL of the call: its own api_base, else the settings' (none: the provider's default).
std::optional<std::string> base_of(const Call& call);

// Whether a key read from the environment may be sent to `url`: only on the scheme, host and port
// of `home_url`, the provider's own (or configured) address.
bool env_key_may_go_to(std::string_view url, std::string_view home_url);

// The key of the call: its own api_key, else the settings' key, else the value of `env_var`,
// which is withheld (none) when the call's own api_base is not on the host of `home_url`.
std::optional<std::string> find_key(const Call& call, std::string_view env_var, std::string_view home_url);

// As find_key; none throws the layer's "AuthenticationError" naming the variable (or, for a
// withheld key, the call's host).
std::string require_key(const Call& call, std::string_view env_var, std::string_view home_url);

// The text argument `name` taken out of `kwargs` (absent or null: none); any other value is
// refused.
std::optional<std::string> take_text(boost::json::object& kwargs, std::string_view name);

// The text of the argument `name`; any other value is refused.
std::string text_argument(const boost::json::value& value, std::string_view name);

// "extra_headers" taken out of the call's members as headers (texts only).
std::vector<std::pair<std::string, std::string>> take_extra_headers(Call& call);

// Refuses members the provider cannot take, all named in one "UnsupportedParamsError".
void refuse(std::string_view provider, const std::vector<std::string>& names);

// Whether `cause` is a connection failure of the transport (refused, reset, unreachable).
inline bool is_connection_failure(const std::exception_ptr& cause) {
  try {
    if (cause) std::rethrow_exception(cause);
  } catch (const qorv_core::net::ConnectionError&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Throws `e` (the exception being handled) under its "litellm." kind; a transport failure it wraps
// stays wrapped, so the error still says what failed. A connection failure passes as the transport
// raised it, since the layer's table names no connection kind: the common table classifies it.
[[noreturn]] inline void rethrow_translated(const ProviderError& e) {
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e); nested != nullptr) {
    if (is_connection_failure(nested->nested_ptr())) std::rethrow_exception(nested->nested_ptr());
    std::throw_with_nested(from_provider_error(e));
  }
  throw from_provider_error(e);
}

// Awaits `task`, raising a provider client failure under its "litellm." kind.
template <class T>
qorv_core::Task<T> translated(qorv_core::Task<T> task) {
  try {
    co_return co_await std::move(task);
  } catch (const LiteLLMError&) {
    throw;
  } catch (const ProviderError& e) {
    rethrow_translated(e);
  } catch (const qorv_core::net::TransportTimeoutError&) {
    // A client that lets its transport's time-out pass (the Google one) times out as the layer's kind.
    std::throw_with_nested(LiteLLMError("Timeout", "Request timed out."));
  }
}

// The same for a step that does not suspend.
template <class F>
auto translated_now(F step) -> decltype(step()) {
  try {
    return step();
  } catch (const LiteLLMError&) {
    throw;
  } catch (const ProviderError& e) {
    rethrow_translated(e);
  } catch (const qorv_core::net::TransportTimeoutError&) {
    std::throw_with_nested(LiteLLMError("Timeout", "Request timed out."));
  }
}

// A client for one call: the call's base URL and key (see require_key), the settings' transport,
// and the call's timeout.
template <class Client, class Options>
std::shared_ptr<Client> client_for(const Call& call, std::string_view env_var, std::string_view home_url) {
  Options options;
  options.api_key = require_key(call, env_var, home_url);
  options.base_url = base_of(call);
  options.timeout = call.timeout;
  options.http_client = call.settings.http_client;
  return translated_now([&] { return std::make_shared<Client>(std::move(options)); });
}

// Runs one call on `client`: `open_chunks` gives the chunks of a streamed call (which then own the
// client), `create` the completion of a plain one. The client is closed on every other way out.
// The completion's credentials are the client's, or `sent` (what the call's request carries).
template <class Client, class OpenChunks, class Create>
qorv_core::Task<Completion> run_on(std::shared_ptr<Client> client, bool stream, OpenChunks open_chunks,
                                   Create create, std::optional<std::vector<std::string>> sent = std::nullopt) {
  Completion out;
  out.credentials = sent ? std::move(*sent) : client->credentials();
  std::exception_ptr error;
  try {
    if (stream) {
      out.chunks = co_await open_chunks();
      co_return out;
    }
    out.response = co_await create();
  } catch (...) {
    error = std::current_exception();
  }
  client->close();
  if (error) std::rethrow_exception(error);
  co_return out;
}

}  // namespace qorv_zavodizod::provider_clients::litellm::routes
