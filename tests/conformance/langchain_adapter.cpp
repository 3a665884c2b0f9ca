// The LangChain invoker over the library's Chat Completions chat model in the conformance suite:
// the wire is the Chat Completions one, so its replies come from that adapter.
#include "conformance.hpp"
#include "qorv_zavodizod/lm_invoker/langchain_lm_invoker.hpp"

namespace conformance::chat_completions_wire {
ProviderAdapter adapter();
}

namespace conformance::langchain_wire {

ProviderAdapter adapter() {
  ProviderAdapter a = chat_completions_wire::adapter();
  a.name = "LangChainChatOpenAI";
  a.no_extra_headers = "the chat model's headers are set per model, and masked as its credentials";
  a.make_invoker = [](const InvokerSetup& setup) -> std::shared_ptr<lm::BaseLMInvoker> {
    qorv_zavodizod::utils::AnyMap kwargs{{"base_url", setup.base_url}};
    if (setup.api_key) kwargs.set("api_key", *setup.api_key);
    if (setup.http_client) kwargs.set("http_client", qorv_zavodizod::utils::Value::object(setup.http_client));
    lm::LangChainOptions options;
    options.model_class_path = "langchain_openai.ChatOpenAI";
    options.model_name = "gpt-test";
    options.model_kwargs = std::move(kwargs);
    options.base.retry_config = setup.retry;
    if (!setup.tools.empty()) options.base.tools = setup.tools;
    return lm::LangChainLMInvoker::create(std::move(options));
  };
  return a;
}

}  // namespace conformance::langchain_wire

INSTANTIATE_TEST_SUITE_P(LangChain, ProviderConformance, ::testing::Values(conformance::langchain_wire::adapter()),
                         conformance::adapter_name);
