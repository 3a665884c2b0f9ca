// The provider routes of the completion layer (completion.hpp), one source file each.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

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

// The key of the call: the settings' key, else the value of `env_var`; none throws the layer's
// "AuthenticationError" naming the variable.
std::string require_key(const ProviderSettings& settings, std::string_view env_var, std::string_view provider);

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

}  // namespace qorv_zavodizod::provider_clients::litellm::routes
