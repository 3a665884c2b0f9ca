// Uses the library and the core through their installed headers; exits non-zero on a wrong answer.
#include <cstdio>
#include <string>

#include <qorv_core/pyrepr.hpp>
#include <qorv_zavodizod/schema/model_id.hpp>

int main() {
  const auto id = qorv_zavodizod::schema::ModelId::from_string("openai/gpt-4o-mini");
  const std::string text = id.to_string();
  const std::string quoted = qorv_core::pyrepr::quote(text);
  std::printf("%s %s\n", text.c_str(), quoted.c_str());
  return text == "openai/gpt-4o-mini" && quoted == "'openai/gpt-4o-mini'" ? 0 : 1;
}
