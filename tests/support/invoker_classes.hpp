// Invoker-class registrations changed for one test and put back when it ends, so suites that replace or
// remove the library's own classes leave the next suite the registry they found.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"

namespace qorv_test {

class InvokerClassScope {
 public:
  InvokerClassScope() = default;
  InvokerClassScope(const InvokerClassScope&) = delete;
  InvokerClassScope& operator=(const InvokerClassScope&) = delete;
  ~InvokerClassScope() { restore(); }

  void set(std::string_view class_name, qorv_zavodizod::lm_invoker::LMInvokerFactory factory) {
    keep(class_name, qorv_zavodizod::lm_invoker::register_lm_invoker_class(class_name, std::move(factory)));
  }
  void remove(std::string_view class_name) {
    keep(class_name, qorv_zavodizod::lm_invoker::unregister_lm_invoker_class(class_name));
  }
  // Puts back every class as it was before its first change here.
  void restore() {
    for (auto& [name, factory] : original_) {
      if (factory)
        qorv_zavodizod::lm_invoker::register_lm_invoker_class(name, std::move(factory));
      else
        qorv_zavodizod::lm_invoker::unregister_lm_invoker_class(name);
    }
    original_.clear();
  }

 private:
  void keep(std::string_view class_name, qorv_zavodizod::lm_invoker::LMInvokerFactory previous) {
    original_.try_emplace(std::string(class_name), std::move(previous));
  }

  std::map<std::string, qorv_zavodizod::lm_invoker::LMInvokerFactory> original_;
};

}  // namespace qorv_test
