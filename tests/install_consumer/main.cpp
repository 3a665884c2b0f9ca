// Uses the library and the core through their installed headers; exits non-zero on a wrong answer.
#include <cstdio>
#include <string>

#include <qorv_core/pyrepr.hpp>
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
  return text == "openai/gpt-4o-mini" && quoted == "'openai/gpt-4o-mini'" ? 0 : 1;
}
