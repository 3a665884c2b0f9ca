// Language-model invoker for Snowflake Cortex inference at an account's base URL.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_zavodizod/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker {

inline constexpr std::string_view SNOWFLAKE_API_KEY_ENV = "SNOWFLAKE_PAT";
// The account URL that a token from SNOWFLAKE_PAT is for: the token goes to no other host.
inline constexpr std::string_view SNOWFLAKE_BASE_URL_ENV = "SNOWFLAKE_BASE_URL";

struct SnowflakeOptions {
  std::string model_name{};
  // The account's Cortex inference base URL ("https://<account>.snowflakecomputing.com/api/v2/cortex/v1"),
  // used as given.
  std::string base_url{};
  // Programmatic access token or OAuth bearer token; empty or absent: SNOWFLAKE_PAT, when
  // `base_url` lies on the host that SNOWFLAKE_BASE_URL names.
  std::optional<std::string> api_key{};
  std::optional<utils::AnyMap> model_kwargs{};
  // Core settings; thinking is always off for this provider.
  LMInvokerOptions base{};
};

// The Chat Completions invoker at a Cortex endpoint; only images are accepted as attachments.
class SnowflakeLMInvoker : public OpenAIChatCompletionsLMInvoker {
 public:
  using Options = SnowflakeOptions;
  SnowflakeLMInvoker(ConstructKey key, Options options);
  static std::shared_ptr<SnowflakeLMInvoker> create(Options options);
  static const InvokerClassInfo& static_class_info();

 protected:
  SnowflakeLMInvoker(const SnowflakeLMInvoker&) = default;
  std::shared_ptr<BaseLMInvoker> _clone() const override {
    return std::shared_ptr<BaseLMInvoker>(new SnowflakeLMInvoker(*this));
  }
};

}  // namespace qorv_zavodizod::lm_invoker
