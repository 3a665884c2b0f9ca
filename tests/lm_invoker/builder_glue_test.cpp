#include <gtest/gtest.h>

#include "lm_invoker/scripted_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker.hpp"
#include "support/run_task.hpp"
#include "support/invoker_classes.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
using qorv_test::ScriptedLMInvoker;

// A registered class builds a working invoker through make_invoker; two builds from one
// configuration map share nothing.
TEST(LMInvokerBuilderGlue, RegisteredClassBuildsIndependentInvokers) {
  std::vector<utils::AnyMap> seen;
  qorv_test::InvokerClassScope classes;
  classes.set("OpenAILMInvoker", [&seen](utils::AnyMap settings) {
    seen.push_back(settings);
    lm::LMInvokerOptions options;
    if (const auto* defaults = settings.find("default_hyperparameters")) options.default_hyperparameters = defaults->to_json().as_object();
    const auto* name = settings.find("model_name");
    return std::static_pointer_cast<lm::BaseLMInvoker>(lm::make_invoker<ScriptedLMInvoker>(
        schema::ModelId{schema::ModelProvider::OPENAI, name ? std::optional(name->as_string()) : std::nullopt,
                        std::nullopt},
        std::move(options)));
  });
  const utils::AnyMap config{{"default_hyperparameters", utils::AnyMap{{"temperature", 0.2}}}};
  auto first = lm::build_lm_invoker(std::string("openai/model-a"), utils::Value("key-a"), config);
  auto second = lm::build_lm_invoker(std::string("openai/model-b"), utils::Value("key-b"), config);
  classes.restore();

  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->model_id(), "openai/model-a");
  EXPECT_EQ(second->model_id(), "openai/model-b");
  EXPECT_NE(&first->retry_config(), &second->retry_config());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(*seen[1].find("api_key"), utils::Value("key-b"));
  EXPECT_EQ(config.size(), 1u);
  const auto output = qorv_test::run_task([&]() { return first->invoke(std::string("Hi")); });
  EXPECT_EQ(output.text(), "done");
  EXPECT_EQ(first->default_config(), (lm::JsonObject{{"temperature", 0.2}}));
}

}  // namespace

}  // namespace QORV_UNITY_ID
