// Language-model invoker for the OpenRouter gateway: its Chat Completions API at a fixed base URL,
// with provider routing preferences, OpenRouter's web-search tool, URL citations from annotations
// and a batch namespace.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "qorv_zavodizod/schema/native_tool.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace operations {
class OpenRouterBatchOperations;
}

inline constexpr std::string_view OPENROUTER_URL = "https://openrouter.ai/api/v1";
inline constexpr std::string_view OPENROUTER_API_KEY_ENV = "OPENROUTER_API_KEY";

struct OpenRouterOptions {
  std::string model_name{};
  // Empty or absent: OPENROUTER_API_KEY; missing from both fails construction.
  std::optional<std::string> api_key{};
  // Routing preferences: a provider name, a list of names (in order of preference), a full
  // preference map (sent unchanged), or null for none.
  utils::Value provider{};
  // Further client arguments; "api_key", "base_url", "timeout" and "max_retries" are replaced.
  std::optional<utils::AnyMap> model_kwargs{};
  // Core settings; the only native tool taken is web search.
  LMInvokerOptions base{};
  // Puts the provider's reply under metadata "raw_response".
  bool include_raw_response = false;
};

class OpenRouterLMInvoker : public OpenAIChatCompletionsLMInvoker {
  friend struct OpenRouterTestPeer;
  friend class operations::OpenRouterBatchOperations;

 public:
  using Options = OpenRouterOptions;

  OpenRouterLMInvoker(ConstructKey key, Options options);
  static std::shared_ptr<OpenRouterLMInvoker> create(Options options);
  static const InvokerClassInfo& static_class_info();

  // The routing preferences as sent: {"order": [...]} for a name or list, a map unchanged, or null.
  const utils::Value& provider_config() const noexcept { return provider_config_; }

  // {"type": "openrouter:web_search"}, with "parameters" holding the tool's options when it has any.
  static boost::json::object _format_native_tool(const qorv_zavodizod::schema::NativeTool& tool);

 protected:
  OpenRouterLMInvoker(const OpenRouterLMInvoker&) = default;
  std::shared_ptr<BaseLMInvoker> _clone() const override {
    return std::shared_ptr<BaseLMInvoker>(new OpenRouterLMInvoker(*this));
  }

  void _build_config() override;
  // One citation per annotation map of every choice's message (or delta), in order; its content is
  // the annotation's "type" and its metadata the whole annotation.
  void _process_citations(const boost::json::value& response, qorv_zavodizod::schema::LMOutput& output) const override;
  std::unique_ptr<operations::BatchOperations> _make_batch() override;

 private:
  utils::Value provider_config_;
};

}  // namespace qorv_zavodizod::lm_invoker
