// The provider a Chat Completions invoker reports in its spans when its base URL is a compatible
// provider's whose origin was moved.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "support.hpp"

namespace QORV_UNITY_ID {

namespace {

using namespace cc_test;

class NameProbe : public lm::OpenAIChatCompletionsLMInvoker {
 public:
  using OpenAIChatCompletionsLMInvoker::OpenAIChatCompletionsLMInvoker;
  std::string provider_name() const { return _get_otel_provider_name(); }
};

std::string provider_at(const std::string& base_url) {
  lm::OpenAIChatCompletionsOptions options{.model_name = "m", .base_url = base_url};
  return lm::make_invoker<NameProbe>(std::move(options))->provider_name();
}

TEST(ChatCompletionsProviderName, FollowsAMovedOriginAndOnlyWhileItIsMoved) {
  qorv_test::EnvGuard env("OPENAI_API_KEY", "sk-env");
  struct Case {
    const char* base_url;
    const char* moved;     // with Groq's origin at http://127.0.0.1:9
    const char* restored;  // with Groq's own origin again
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:9/openai/v1", "groq", "unknown"},
      {"http://127.0.0.1:9/openai/v1//", "groq", "unknown"},
      {"http://127.0.0.1:9/openai", "unknown", "unknown"},
      {"http://127.0.0.1:9/openai/v1/x", "unknown", "unknown"},
      {"http://127.0.0.1:9", "unknown", "unknown"},
      {"https://api.groq.com/openai/v1", "unknown", "groq"},
      {"https://api.z.ai/api/paas/v4/", "zai", "zai"},
  };
  lm::set_compatible_provider_origin(schema::ModelProvider::GROQ, "http://127.0.0.1:9");
  std::vector<std::string> moved;
  for (const auto& c : cases) moved.push_back(provider_at(c.base_url));
  lm::set_compatible_provider_origin(schema::ModelProvider::GROQ, std::nullopt);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].base_url);
    EXPECT_EQ(moved[i], cases[i].moved);
    EXPECT_EQ(provider_at(cases[i].base_url), cases[i].restored);
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
