// Language-model invoker for SEA-LION's hosted Chat Completions API.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker {

inline constexpr std::string_view SEA_LION_URL = "https://api.sea-lion.ai/v1/";
inline constexpr std::string_view SEA_LION_API_KEY_ENV = "SEA_LION_API_KEY";

struct SeaLionOptions {
  std::string model_name{};
  // Empty or absent: SEA_LION_API_KEY; missing from both fails construction.
  std::optional<std::string> api_key{};
  std::optional<utils::AnyMap> model_kwargs{};
  // Core settings; thinking is always off for this provider.
  LMInvokerOptions base{};
};

// The Chat Completions invoker at SEA-LION's endpoint; attachments carried as data are refused.
class SeaLionLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  using Options = SeaLionOptions;
  SeaLionLMInvoker(ConstructKey key, Options options);
  static std::shared_ptr<SeaLionLMInvoker> create(Options options);
  static const InvokerClassInfo& static_class_info();

 protected:
  SeaLionLMInvoker(const SeaLionLMInvoker&) = default;
  std::shared_ptr<BaseLMInvoker> _clone() const override {
    return std::shared_ptr<BaseLMInvoker>(new SeaLionLMInvoker(*this));
  }
};

}  // namespace qorv_zavodizod::lm_invoker
