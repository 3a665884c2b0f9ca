// Language-model invoker that reaches models through the Portkey gateway and its Chat Completions
// shaped universal API. Authentication is one of: a gateway configuration identifier, a model
// catalog reference ("@slug/model" as model name, or an "@slug" provider), or a provider name with
// the provider's key (optionally at a custom host). Thinking goes out as a "thinking" map with a
// token budget; streamed thinking is read from the gateway's content blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "qorv_zavodizod/client_management/persistent_client_mixin.hpp"
#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::provider_clients::portkey {
class PortkeyClient;
}

namespace qorv_zavodizod::lm_invoker {

inline constexpr std::string_view PORTKEY_API_KEY_ENV = "PORTKEY_API_KEY";
// Smallest thinking token budget accepted, and the one filled in when none is given.
inline constexpr std::int64_t MIN_THINKING_BUDGET = 1024;
inline constexpr std::string_view VALID_AUTH_METHODS =
    "1. Model Name from Model Catalog (parameters: `model_name`)\n"
    "2. Provider Auth (parameters: `provider_api_key`, `provider`)\n"
    "3. Provider Custom Host (parameters: `provider_api_key`, `provider`, `custom_host`)\n"
    "4. Config ID (parameters: `config`)\n"
    "See more details in the documentation: https://portkey.ai/docs/api-reference/inference-api/introduction";

struct PortkeyOptions {
  // A plain model name, or a catalog reference "@slug/model"; sent as the request's "model".
  std::optional<std::string> model_name{};
  // Deprecated Portkey key: replaces `api_key`, and a given `api_key` becomes the provider key.
  std::optional<std::string> portkey_api_key{};
  // Provider name (with `provider_api_key`) or catalog slug beginning with "@".
  std::optional<std::string> provider{};
  // Portkey key; absent: PORTKEY_API_KEY (required by the hosted gateway).
  std::optional<std::string> api_key{};
  // Gateway configuration identifier; when given, the only authentication parameter.
  std::optional<std::string> config{};
  // The upstream provider's key, for provider authentication.
  std::optional<std::string> provider_api_key{};
  // Host of a self-hosted or custom upstream endpoint; ignored with `config`.
  std::optional<std::string> custom_host{};
  // Kept as model_kwargs(); not read by any step.
  std::optional<utils::AnyMap> model_kwargs{};
  // Core settings. Thinking takes provider-specific `kwargs` ("budget_tokens" at least 1024) and
  // no effort.
  LMInvokerOptions base{};
};

class PortkeyLMInvoker : public OpenAIChatCompletionsLMInvoker {
  friend struct PortkeyTestPeer;

 public:
  using Options = PortkeyOptions;

  PortkeyLMInvoker(ConstructKey key, Options options);
  static std::shared_ptr<PortkeyLMInvoker> create(Options options);
  static const InvokerClassInfo& static_class_info();

  const utils::AnyMap& model_kwargs() const noexcept { return model_kwargs_; }
  // The Portkey client arguments: "api_key", "max_retries", "request_timeout" (milliseconds; null
  // when the retry configuration has no timeout), "strict_open_ai_compliance", then the
  // authentication parameters. Holds secrets: never log it.
  const utils::AnyMap& client_kwargs() const noexcept { return portkey_client_.client_kwargs; }
  // The retained client (persistent lifecycle; null after a release until the next call). Throws
  // ZavodizodRuntimeError in the ephemeral lifecycle.
  std::shared_ptr<provider_clients::portkey::PortkeyClient> client() const;

  qorv_core::Task<void> _release_resources() override;

 protected:
  PortkeyLMInvoker(const PortkeyLMInvoker& source);
  std::shared_ptr<BaseLMInvoker> _clone() const override {
    return std::shared_ptr<BaseLMInvoker>(new PortkeyLMInvoker(*this));
  }

  // The authentication parameters ("config" | "custom_host", "provider", "Authorization"), by
  // precedence: config identifier, "@slug/model" model name, "@slug" provider, provider with key.
  utils::AnyMap _determine_auth_method(const std::optional<std::string>& model_name,
                                       const std::optional<std::string>& provider,
                                       const std::optional<std::string>& provider_api_key,
                                       const std::optional<std::string>& config,
                                       const std::optional<std::string>& custom_host) const;
  std::shared_ptr<client_management::ManagedClient> _create_client() const;

  void _build_config() override;
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke(const WireMessages& messages, const JsonObject& config,
                                                            output_transformer::OutputTransformerChain* streamer,
                                                            bool stream) override;
  // The "thinking" text of the first content block's "delta"; the reasoning fields are not read.
  std::optional<std::string_view> _extract_thinking_content(const boost::json::object& delta) const override;

 private:
  utils::AnyMap model_kwargs_;
  client_management::PersistentClientMixin portkey_client_;
};

}  // namespace qorv_zavodizod::lm_invoker
