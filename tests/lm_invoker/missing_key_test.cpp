// A road without a key is refused when the invoker is built, naming the variable to set, before
// any request; a key the caller gives or the variable holds is what the request carries.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv_zavodizod/dm_invoker/build_dm_invoker.hpp"
#include "qorv_zavodizod/em_invoker/build_em_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker.hpp"
#include "support/env_guard.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace lm = qorv_zavodizod::lm_invoker;
namespace em = qorv_zavodizod::em_invoker;
namespace dm = qorv_zavodizod::dm_invoker;
namespace utils = qorv_zavodizod::utils;
using qorv_zavodizod::exceptions::ZavodizodValueError;

TEST(MissingKey, EveryRoadRefusesAtBuildAndNamesTheVariable) {
  struct Case {
    std::string id;
    std::string variable;
    bool embedding = false;
    bool decision = false;
  };
  const std::vector<Case> cases{
      {"openai/gpt-5-nano", "OPENAI_API_KEY"},
      {"openai-chat-completions/gpt-5-nano", "OPENAI_API_KEY"},
      {"anthropic/claude-sonnet-4-20250514", "ANTHROPIC_API_KEY"},
      {"groq/llama-3.1-8b-instant", "GROQ_API_KEY"},
      {"openai/text-embedding-3-small", "OPENAI_API_KEY", true},
      {"openai/dm-1", "OPENAI_API_KEY", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    qorv_test::EnvGuard env(c.variable, std::nullopt);
    auto build = [&](const utils::Value& key) {
      if (c.embedding) return static_cast<bool>(em::build_em_invoker(c.id, key));
      if (c.decision) return static_cast<bool>(dm::build_dm_invoker(c.id, key));
      return static_cast<bool>(lm::build_lm_invoker(c.id, key));
    };
    try {
      build(utils::Value());
      ADD_FAILURE() << "built without a key";
    } catch (const ZavodizodValueError& e) {
      EXPECT_NE(std::string(e.what()).find("'" + c.variable + "'"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(build(utils::Value("sk-given")));
    env.set(c.variable, "sk-from-env");
    EXPECT_TRUE(build(utils::Value()));
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
