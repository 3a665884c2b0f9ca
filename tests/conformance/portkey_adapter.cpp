// The Portkey invoker in the conformance suite: the gateway speaks the Chat Completions wire, so
// its replies come from that adapter. The fake stands in for a gateway reached through
// PORTKEY_PROXY; a setup without a key targets the hosted gateway, which refuses to start
// without one. The Portkey key travels in x-portkey-api-key, the provider's in Authorization.
#include <cstdlib>

#include "conformance.hpp"
#include "qorv_zavodizod/lm_invoker/portkey_lm_invoker.hpp"

namespace conformance::chat_completions_wire {
ProviderAdapter adapter();
}

namespace conformance::portkey_wire {

ProviderAdapter adapter() {
  ProviderAdapter a = chat_completions_wire::adapter();
  a.name = "Portkey";
  a.key_variable = std::string(lm::PORTKEY_API_KEY_ENV);
  a.no_given_base_url = "the gateway's URL comes from PORTKEY_PROXY alone, beside the key in the same environment";
  a.make_invoker = [](const InvokerSetup& setup) -> std::shared_ptr<lm::BaseLMInvoker> {
    if (setup.api_key)
      ::setenv("PORTKEY_PROXY", setup.base_url.c_str(), 1);
    else
      ::unsetenv("PORTKEY_PROXY");
    lm::PortkeyOptions options;
    options.model_name = "gpt-test";
    options.api_key = setup.api_key;
    options.provider = "openai";
    options.provider_api_key = "sk-upstream-provider";
    options.base.retry_config = setup.retry;
    options.base.default_hyperparameters = setup.hyperparameters();
    if (!setup.tools.empty()) options.base.tools = setup.tools;
    if (setup.http_client)
      options.base.client_config = qorv_zavodizod::schema::ClientConfig::create(
          qorv_zavodizod::schema::ClientLifecycle::PERSISTENT, qorv_zavodizod::utils::Value::object(setup.http_client));
    return lm::PortkeyLMInvoker::create(std::move(options));
  };
  a.sent_key = [](const qorv_test::RecordedRequest& request) { return request.header("x-portkey-api-key"); };
  return a;
}

}  // namespace conformance::portkey_wire

INSTANTIATE_TEST_SUITE_P(Portkey, ProviderConformance, ::testing::Values(conformance::portkey_wire::adapter()),
                         conformance::adapter_name);
