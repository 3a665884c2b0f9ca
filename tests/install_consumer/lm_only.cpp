// The language-model road alone, as qorv_zavodizod::models (pkg-config: qorv_zavodizod_models) links it:
// builds an invoker, and finds the xAI road, which that target leaves out, absent. Exits non-zero otherwise.
#include <cstdio>
#include <string>

#include <qorv_zavodizod/exceptions/exceptions.hpp>
#include <qorv_zavodizod/lm_invoker/build_lm_invoker.hpp>
#include <qorv_zavodizod/lm_invoker/lm_invoker.hpp>

namespace lm = qorv_zavodizod::lm_invoker;
using qorv_zavodizod::utils::Value;

int main() {
  const auto invoker = lm::build_lm_invoker("openai/gpt-4o-mini", Value(std::string("sk-test")));
  if (invoker->model_id() != "openai/gpt-4o-mini") return 1;
  try {
    lm::build_lm_invoker("xai/grok-3", Value(std::string("xai-test")));
  } catch (const qorv_zavodizod::exceptions::ZavodizodNotImplementedError& error) {
    std::printf("%s\n", error.what());
    return 0;
  }
  std::fprintf(stderr, "the xAI road is linked\n");
  return 1;
}
