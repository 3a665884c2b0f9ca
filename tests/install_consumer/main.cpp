// Uses the library and the core through their installed headers, linked with every road
// (qorv_zavodizod::qorv_zavodizod); exits non-zero on a wrong answer.
#include <cstdio>
#include <string>

#include <qorv_core/pyrepr.hpp>
#include <qorv_zavodizod/lm_invoker/build_lm_invoker.hpp>
#include <qorv_zavodizod/lm_invoker/lm_invoker.hpp>
#include <qorv_zavodizod/schema/model_id.hpp>

// Test hooks (loopback URLs allowed, optional packages overridden) are not part of the package.
#if __has_include(<qorv_core/testing.hpp>)
#error "test hooks are installed"
#endif

int main() {
  const auto id = qorv_zavodizod::schema::ModelId::from_string("openai/gpt-4o-mini");
  const std::string text = id.to_string();
  const std::string quoted = qorv_core::pyrepr::quote(text);
  std::printf("%s %s\n", text.c_str(), quoted.c_str());
  // The xAI road (gRPC) comes with this target.
  const auto xai = qorv_zavodizod::lm_invoker::build_lm_invoker(
      "xai/grok-3", qorv_zavodizod::utils::Value(std::string("xai-test")));
  return text == "openai/gpt-4o-mini" && quoted == "'openai/gpt-4o-mini'" && xai->model_id() == "xai/grok-3" ? 0 : 1;
}
