// Builds the language-model invoker of the class that serves a model identifier's provider.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_zavodizod/schema/model_id.hpp"
#include "qorv_zavodizod/utils/build_invoker.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::lm_invoker {

class BaseLMInvoker;

// Constructs an invoker class from its named settings (model-name and location keys, credentials
// and the caller's configuration entries); a setting the class does not take must fail.
using LMInvokerFactory = std::function<std::shared_ptr<BaseLMInvoker>(utils::AnyMap settings)>;

// Provider to invoker class name, 22 rows in the order the invalid-provider message lists them.
const std::vector<std::pair<qorv_zavodizod::schema::ModelProvider, std::string_view>>& provider_to_lm_invoker_classes();

// Registers (or replaces) the factory of an invoker class, by class name; every provider row
// naming that class uses it. Returns the factory it replaced (empty when there was none). Thread-safe.
LMInvokerFactory register_lm_invoker_class(std::string_view class_name, LMInvokerFactory factory);
// Removes a registration and returns it (empty when there was none); for tests.
LMInvokerFactory unregister_lm_invoker_class(std::string_view class_name);

// The provider table with the registered factories. A row whose class has no factory constructs
// nothing: it throws ZavodizodNotImplementedError naming the class and the provider.
utils::ProviderToInvokerMap<BaseLMInvoker> PROVIDER_TO_LM_INVOKER_MAP();

// One row of the Chat Completions compatible providers.
struct CompatibleProviderConfig {
  // HTTPS base URL, no trailing "/".
  std::string base_url{};
  // Variable holding the API key, read when no credentials are given; its key goes only to the
  // provider's published URL, never to an overridden origin.
  std::string api_key_env{};
};

// The row of a compatible provider (alibaba, deepinfra, groq, moonshotai, novitaai, togetherai,
// zai) with any origin override applied; none for every other provider.
std::optional<CompatibleProviderConfig> compatible_provider_config(qorv_zavodizod::schema::ModelProvider provider);

// Replaces the scheme, host and port of a compatible provider's base URL (the path stays), e.g.
// "https://127.0.0.1:8443" for tests; none restores the default. Only http and https origins
// without user-info, path, query or fragment are accepted (qorv_core::ValueError otherwise).
void set_compatible_provider_origin(qorv_zavodizod::schema::ModelProvider provider, std::optional<std::string> origin);

// Parses a text identifier; for a compatible provider works on a copy of `config` with its
// base URL set, taking the credentials from its variable when none are given (empty credentials
// fail with ZavodizodValueError); then builds through utils::build_invoker. The caller's map is
// never changed.
std::shared_ptr<BaseLMInvoker> build_lm_invoker(const utils::ModelIdArg& model_id,
                                                const utils::Value& credentials = {},
                                                const std::optional<utils::AnyMap>& config = std::nullopt);

}  // namespace qorv_zavodizod::lm_invoker
