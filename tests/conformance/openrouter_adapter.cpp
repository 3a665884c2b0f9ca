// The OpenRouter invoker in the conformance suite: the Chat Completions wire at a fixed base URL,
// which the test peer points at the suite's server.
#include "conformance.hpp"
#include "qorv_zavodizod/lm_invoker/openrouter_lm_invoker.hpp"

namespace conformance::chat_completions_wire {
ProviderAdapter adapter();
}

namespace qorv_zavodizod::lm_invoker {

struct OpenRouterTestPeer {
  // Clients made from now on talk to `base_url` (the default lifecycle makes one per call).
  static void use_base_url(OpenRouterLMInvoker& invoker, const std::string& base_url) {
    invoker.client_.client_kwargs.set("base_url", base_url);
  }
};

}  // namespace qorv_zavodizod::lm_invoker

namespace conformance::openrouter_wire {

ProviderAdapter adapter() {
  ProviderAdapter a = chat_completions_wire::adapter();
  a.name = "OpenRouter";
  a.base_path = "/api/v1";
  a.key_variable = std::string(lm::OPENROUTER_API_KEY_ENV);
  a.no_given_base_url = "OpenRouter's URL is fixed; the suite reaches the fake server through a test peer";
  a.make_invoker = [](const InvokerSetup& setup) -> std::shared_ptr<lm::BaseLMInvoker> {
    lm::OpenRouterOptions options{.model_name = "openai/gpt-test", .api_key = setup.api_key, .provider = "p"};
    options.base.retry_config = setup.retry;
    options.base.default_hyperparameters = setup.hyperparameters();
    if (!setup.tools.empty()) options.base.tools = setup.tools;
    if (setup.http_client)
      options.model_kwargs = qorv_zavodizod::utils::AnyMap{
          {"http_client", qorv_zavodizod::utils::Value::object(setup.http_client)}};
    auto invoker = lm::OpenRouterLMInvoker::create(std::move(options));
    lm::OpenRouterTestPeer::use_base_url(*invoker, setup.base_url);
    return invoker;
  };
  return a;
}

}  // namespace conformance::openrouter_wire

INSTANTIATE_TEST_SUITE_P(OpenRouter, ProviderConformance, ::testing::Values(conformance::openrouter_wire::adapter()),
                         conformance::adapter_name);
