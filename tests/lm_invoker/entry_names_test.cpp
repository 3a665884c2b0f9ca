// The language-model package entry on its own brings every provider invoker class it names and the
// builder (a compile-time check: this source is kept out of the unity batches).
#include <type_traits>

#include <gtest/gtest.h>

#include "qorv_zavodizod/lm_invoker.hpp"

namespace {

namespace lm = qorv_zavodizod::lm_invoker;

template <class... T>
constexpr bool all_complete = ((sizeof(T) > 0) && ...);

static_assert(all_complete<lm::AnthropicLMInvoker, lm::AzureOpenAILMInvoker, lm::BedrockLMInvoker,
                           lm::DatasaurLMInvoker, lm::DeepSeekLMInvoker, lm::GoogleLMInvoker, lm::LangChainLMInvoker,
                           lm::LiteLLMLMInvoker, lm::OpenAIChatCompletionsLMInvoker, lm::OpenAILMInvoker,
                           lm::OpenRouterLMInvoker, lm::PortkeyLMInvoker, lm::SeaLionLMInvoker,
                           lm::SnowflakeLMInvoker, lm::XAILMInvoker>);

TEST(LMInvokerEntry, BringsTheBuilder) {
  auto* builder = &lm::build_lm_invoker;
  EXPECT_NE(builder, nullptr);
}

}  // namespace
