// Runs one language-model invocation to its end (for tests).
#pragma once

#include <utility>

#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "support/run_task.hpp"

namespace qorv_test {

inline qorv_zavodizod::schema::LMOutput invoke(qorv_zavodizod::lm_invoker::BaseLMInvoker& invoker,
                                               qorv_zavodizod::schema::LMInput input,
                                               qorv_zavodizod::lm_invoker::InvokeArgs args = {}) {
  return run_task([&]() { return invoker.invoke(std::move(input), std::move(args)); });
}

}  // namespace qorv_test
