// The LiteLLM invoker in the conformance suite: its "openai/" route speaks Chat Completions, so its
// replies come from that adapter. The base URL, key and transport reach the route through the
// completion layer's settings.
#include "conformance.hpp"
#include "provider_clients/litellm/completion.hpp"
#include "qorv_zavodizod/lm_invoker/litellm_lm_invoker.hpp"

namespace conformance::chat_completions_wire {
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
    if (!setup.tools.empty()) options.base.tools = setup.tools;
    return lm::LiteLLMLMInvoker::create(std::move(options));
  };
  return a;
}

}  // namespace conformance::litellm_wire

INSTANTIATE_TEST_SUITE_P(LiteLLM, ProviderConformance, ::testing::Values(conformance::litellm_wire::adapter()),
                         conformance::adapter_name);
