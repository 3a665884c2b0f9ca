// The provider routes of the completion layer (completion.hpp), one source file each.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "../api_key.hpp"
#include "completion.hpp"

namespace qorv_zavodizod::provider_clients::litellm::routes {

// One call as a route receives it: the model without its provider prefix, the request members
// (the timeout and retry arguments already taken out) and the provider's settings.
struct Call {
  std::string model;
  boost::json::array messages;
  bool stream = false;
  boost::json::object kwargs;
  std::optional<double> timeout;
  ProviderSettings settings;
};

qorv_core::Task<Completion> openai_completion(Call call);
qorv_core::Task<Completion> anthropic_completion(Call call);

// The key of the call: the settings' key, else the variable's value when the call goes to the
// provider's own URL (find_api_key); none throws the layer's "AuthenticationError" naming the variable.
std::string require_key(const ProviderSettings& settings, const KeyVariable& variable, std::string_view provider);

// Awaits `task`, raising a provider client failure under its "litellm." kind.
template <class T>
qorv_core::Task<T> translated(qorv_core::Task<T> task) {
  try {
    co_return co_await std::move(task);
  } catch (const LiteLLMError&) {
    throw;
  } catch (const ProviderError& e) {
    throw from_provider_error(e);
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
    throw from_provider_error(e);
  }
}

// A client for one call: the settings' base URL, key (else the variable's, see require_key) and
// transport, and the call's timeout.
template <class Client, class Options>
std::shared_ptr<Client> client_for(const Call& call, const KeyVariable& variable, std::string_view provider) {
  Options options;
  options.api_key = require_key(call.settings, variable, provider);
  options.base_url = call.settings.api_base;
  options.timeout = call.timeout;
  options.http_client = call.settings.http_client;
  return translated_now([&] { return std::make_shared<Client>(std::move(options)); });
}

// Runs one call on `client`: `open_chunks` gives the chunks of a streamed call (which then own the
// client), `create` the completion of a plain one. The client is closed on every other way out.
template <class Client, class OpenChunks, class Create>
qorv_core::Task<Completion> run_on(std::shared_ptr<Client> client, bool stream, OpenChunks open_chunks,
                                   Create create) {
  Completion out;
  out.credentials = client->credentials();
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
