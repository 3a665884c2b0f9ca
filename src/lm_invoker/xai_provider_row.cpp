// The xAI row of the provider table. Its factory sits beside the xAI invoker, in the gRPC road's
// objects, which a program links only when it asks for them (the qorv_zavodizod::xai target, or
// `-Wl,-u,qorv_zavodizod_xai_lm_invoker_factory`): the reference here is weak, so the provider table
// pulls none of that road in, and without it the row has no factory.
#include "provider_descriptor.hpp"

#include "provider_clients/xai/client.hpp"

extern "C" const qorv_zavodizod::lm_invoker::ProviderFactory qorv_zavodizod_xai_lm_invoker_factory
    __attribute__((weak));

namespace qorv_zavodizod::lm_invoker {

std::vector<ProviderDescriptor> xai_provider_rows() {
  const ProviderFactory factory =
      &qorv_zavodizod_xai_lm_invoker_factory != nullptr ? qorv_zavodizod_xai_lm_invoker_factory : nullptr;
  return {{schema::ModelProvider::XAI, "XAILMInvoker", factory, provider_clients::xai::API_KEY_ENV,
           provider_clients::KeyReader::client, "", false}};
}

}  // namespace qorv_zavodizod::lm_invoker
