// The Datasaur invoker in the conformance suite: the wire is the Chat Completions one, so its
// replies come from that adapter; it takes no tools.
#include "conformance.hpp"
#include "qorv_zavodizod/lm_invoker/datasaur_lm_invoker.hpp"

namespace conformance::chat_completions_wire {
ProviderAdapter adapter();
}

namespace conformance::datasaur_wire {

ProviderAdapter adapter() {
  ProviderAdapter a = chat_completions_wire::adapter();
  a.name = "Datasaur";
  a.key_variable = std::string(lm::DATASAUR_API_KEY_ENV);
  a.supports_tools = false;
  a.make_invoker = [](const InvokerSetup& setup) -> std::shared_ptr<lm::BaseLMInvoker> {
    lm::DatasaurOptions options;
    return lm::DatasaurLMInvoker::create(std::move(setup.apply_to(options)));
  };
  return a;
}

}  // namespace conformance::datasaur_wire

INSTANTIATE_TEST_SUITE_P(Datasaur, ProviderConformance, ::testing::Values(conformance::datasaur_wire::adapter()),
                         conformance::adapter_name);
