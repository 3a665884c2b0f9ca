// The LiteLLM invoker in the conformance suite, once per wire its routes speak: "openai/" (Chat
// Completions), "anthropic/", "gemini/" and "bedrock/", each answered by that wire's adapter. The
// base URL, key and transport reach the route through the completion layer's settings (AWS keys
// through the call's arguments).
#include "conformance.hpp"
#include "provider_clients/litellm/completion.hpp"
#include "qorv_zavodizod/lm_invoker/litellm_lm_invoker.hpp"

namespace conformance::chat_completions_wire {
ProviderAdapter adapter();
}
namespace conformance::anthropic_wire {
ProviderAdapter adapter();
}
namespace conformance::google_wire {
ProviderAdapter adapter();
}
namespace conformance::bedrock_wire {
ProviderAdapter adapter();
}

namespace conformance::litellm_wire {

ProviderAdapter adapter() {
  ProviderAdapter a = chat_completions_wire::adapter();
  a.name = "LiteLLM";
  a.make_invoker = [](const InvokerSetup& setup) -> std::shared_ptr<lm::BaseLMInvoker> {
    qorv_zavodizod::provider_clients::litellm::set_provider_settings(
        "openai", qorv_zavodizod::provider_clients::litellm::ProviderSettings{
                      .api_base = setup.base_url, .api_key = setup.api_key, .http_client = setup.http_client});
    lm::LiteLLMOptions options{.model_id = "openai/gpt-test"};
    options.base.retry_config = setup.retry;
    options.base.default_hyperparameters = setup.hyperparameters();
    if (!setup.tools.empty()) options.base.tools = setup.tools;
    return lm::LiteLLMLMInvoker::create(std::move(options));
  };
  return a;
}

// The route of `prefix` over `wire`: settings from the setup, `model` called.
ProviderAdapter routed(ProviderAdapter wire, std::string prefix, std::string model, std::string name,
                       std::string key_variable) {
  ProviderAdapter a = std::move(wire);
  a.name = std::move(name);
  a.key_variable = std::move(key_variable);
  // Every route takes the call's "extra_headers".
  a.no_extra_headers.clear();
  // The layer's connection failures reach the common table, whatever the wire's own table says.
  a.connection_error_class = "APIConnectionError";
  a.make_invoker = [prefix, model](const InvokerSetup& setup) -> std::shared_ptr<lm::BaseLMInvoker> {
    namespace layer = qorv_zavodizod::provider_clients::litellm;
    layer::ProviderSettings settings{.api_base = setup.base_url, .http_client = setup.http_client};
    lm::LiteLLMOptions options{.model_id = prefix + "/" + model};
    boost::json::object hyperparameters;
    if (prefix == "bedrock") {
      if (setup.api_key)
        hyperparameters = {{"aws_access_key_id", *setup.api_key}, {"aws_secret_access_key", "conformance/secret+KEY0123"}};
    } else {
      settings.api_key = setup.api_key;
    }
    options.base.default_hyperparameters = setup.hyperparameters(std::move(hyperparameters));
    layer::set_provider_settings(prefix, std::move(settings));
    options.base.retry_config = setup.retry;
    if (!setup.tools.empty()) options.base.tools = setup.tools;
    return lm::LiteLLMLMInvoker::create(std::move(options));
  };
  return a;
}

}  // namespace conformance::litellm_wire

INSTANTIATE_TEST_SUITE_P(
    LiteLLM, ProviderConformance,
    ::testing::Values(conformance::litellm_wire::adapter(),
                      conformance::litellm_wire::routed(conformance::anthropic_wire::adapter(), "anthropic",
                                                        "claude-test", "LiteLLMAnthropic", "ANTHROPIC_API_KEY"),
                      conformance::litellm_wire::routed(conformance::google_wire::adapter(), "gemini",
                                                        "gemini-2.5-flash", "LiteLLMGemini", "GEMINI_API_KEY"),
                      conformance::litellm_wire::routed(conformance::bedrock_wire::adapter(), "bedrock",
                                                        "us.amazon.nova-lite-v1:0", "LiteLLMBedrock",
                                                        "AWS_ACCESS_KEY_ID")),
    conformance::adapter_name);
