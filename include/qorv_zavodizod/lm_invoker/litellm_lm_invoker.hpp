// Language-model invoker over the library's completion layer: a model named "<provider>/<model>"
// is called through that provider's own client and answers in the Chat Completions shape, which
// this invoker reads as its parent does. It holds no client, no key and no base URL: the upstream
// key and address come from the call's hyperparameters ("api_key", "api_base"), else from the
// provider's environment variable and default address.
#pragma once

#include <memory>
#include <string>

#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker {

struct LiteLLMOptions {
  // The upstream model as "<provider>/<model>", kept unchanged as the model name.
  std::string model_id{};
  // Core settings. A client configuration is validated and kept but has no effect (a warning
  // says so).
  LMInvokerOptions base{};
};

class LiteLLMLMInvoker : public OpenAIChatCompletionsLMInvoker {
  friend struct LiteLLMTestPeer;

 public:
  using Options = LiteLLMOptions;

  // Throws qorv_core::OptionalPackageError when the completion layer is not part of this build.
  LiteLLMLMInvoker(ConstructKey key, Options options);
  static std::shared_ptr<LiteLLMLMInvoker> create(Options options);
  static const InvokerClassInfo& static_class_info();

  // Holds nothing: completes at once, any number of times.
  qorv_core::Task<void> _release_resources() override;

 protected:
  LiteLLMLMInvoker(const LiteLLMLMInvoker&) = default;
  std::shared_ptr<BaseLMInvoker> _clone() const override {
    return std::shared_ptr<BaseLMInvoker>(new LiteLLMLMInvoker(*this));
  }

  // One completion with "model", "messages", "stream" and every configuration entry as the
  // call's arguments, nothing added.
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke(const WireMessages& messages, const JsonObject& config,
                                                            output_transformer::OutputTransformerChain* streamer,
                                                            bool stream) override;

 private:
  LiteLLMLMInvoker(ConstructKey key, Options&& options, bool client_config_given);
};

}  // namespace qorv_zavodizod::lm_invoker
