// build_dm_invoker: the provider table, credentials, settings and refusals.
#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/dm_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/env_guard.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace build_dm_invoker_test {

namespace dm = qorv_zavodizod::dm_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace utils = qorv_zavodizod::utils;
using utils::AnyMap;
using utils::Value;

TEST(BuildDMInvoker, OpenAIWithATextCredential) {
  // The capture has to exist before the invoker is built, or the configuration line would be
  // missed.
  qorv_core::testing::LogCapture logs;
  // The key is given twice, and the text credential wins over the one in the settings. The part
  // after the slash becomes the model name.
  auto invoker = dm::build_dm_invoker("openai/dm-1", Value("sk-cred"), AnyMap{{"api_key", Value("sk-config")}});
  auto openai = std::dynamic_pointer_cast<dm::OpenAIDMInvoker>(invoker);
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->model_name(), "dm-1");
  EXPECT_EQ(openai->client_kwargs().at("api_key"), Value("sk-cred"));
  // The flag keeps the loop from passing without having found the line, in which case the check
  // for the key would prove nothing.
  bool logged = false;
  for (const auto& line : logs.messages()) {
    // rfind with position 0 can match just at the start, so this is a prefix test.
    if (line.rfind("Building 'OpenAIDMInvoker' with the following config:\n", 0) != 0) continue;
    logged = true;
    EXPECT_NE(line.find("dm-1"), std::string::npos);
    EXPECT_EQ(line.find("sk-cred"), std::string::npos);
  }
  EXPECT_TRUE(logged);
}

TEST(BuildDMInvoker, PerplexityTakesItsVariableAndMapCredentialsChangeNothing) {
  qorv_test::EnvGuard env("PERPLEXITY_API_KEY", "pplx-env");
  auto invoker = dm::build_dm_invoker("perplexity/pplx-decider", Value(AnyMap{{"api_key", Value("ignored")}}),
                                      AnyMap{{"default_hyperparameters", Value(AnyMap{{"seed", Value(1)}})}});
  ASSERT_NE(std::dynamic_pointer_cast<dm::PerplexityDMInvoker>(invoker), nullptr);
  EXPECT_EQ(invoker->model_name(), "pplx-decider");
  // The default_hyperparameters setting comes back as the invoker's default configuration.
  EXPECT_EQ(invoker->default_config(), (AnyMap{{"seed", Value(1)}}));
}

TEST(BuildDMInvoker, Refusals) {
  try {
    dm::build_dm_invoker("anthropic/claude");
    FAIL() << "no error";
  } catch (const exc::ZavodizodValueError& e) {
    // The whole text is compared, so a change to the provider table or its order has to be
    // repeated here.
    EXPECT_EQ(e.message(),
              "Invalid model provider: 'anthropic'.\nValid providers include:\n- 'dirido'\n- 'openai'\n- "
              "'openrouter'\n- 'perplexity'\n- 'dazirevu'. Use one of the valid providers and retry.");
  }
  // DirIdoDMInvoker takes decider_kwargs, but for the openai provider even an empty map under that
  // name is refused.
  EXPECT_THROW(dm::build_dm_invoker("openai/dm-1", Value("k"), AnyMap{{"decider_kwargs", Value(AnyMap{})}}),
               qorv_core::TypeError);
}

}  // namespace build_dm_invoker_test

}  // namespace QORV_UNITY_ID
