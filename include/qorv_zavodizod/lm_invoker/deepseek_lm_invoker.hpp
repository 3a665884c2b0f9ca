// Language-model invoker for DeepSeek's Chat Completions API: thinking switched through the
// request body, structured output through one forced tool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker {

inline constexpr std::string_view DEEPSEEK_URL = "https://api.deepseek.com/v1";
inline constexpr std::string_view DEEPSEEK_API_KEY_ENV = "DEEPSEEK_API_KEY";

struct DeepSeekOptions {
  std::string model_name{};
  // Empty or absent: DEEPSEEK_API_KEY; missing from both fails construction.
  std::optional<std::string> api_key{};
  std::optional<utils::AnyMap> model_kwargs{};
  // Core settings (the deprecated single transformers are not taken).
  LMInvokerOptions base{};
};

class DeepSeekLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  using Options = DeepSeekOptions;
  DeepSeekLMInvoker(ConstructKey key, Options options);
  static std::shared_ptr<DeepSeekLMInvoker> create(Options options);
  static const InvokerClassInfo& static_class_info();

 protected:
  DeepSeekLMInvoker(const DeepSeekLMInvoker&) = default;
  std::shared_ptr<BaseLMInvoker> _clone() const override {
    return std::shared_ptr<BaseLMInvoker>(new DeepSeekLMInvoker(*this));
  }
  void _build_config() override;
  void _process_analytics(const boost::json::value& response, qorv_zavodizod::schema::LMOutput& output) const override;
  void _process_text(const boost::json::object& message, qorv_zavodizod::schema::LMOutput& output) const override;
  void _process_tool_call(const boost::json::object& message, qorv_zavodizod::schema::LMOutput& output) const override;
};

}  // namespace qorv_zavodizod::lm_invoker
