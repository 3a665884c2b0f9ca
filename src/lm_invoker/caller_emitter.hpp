// The caller's emitter as a call's attempts see it.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/task.hpp"

namespace qorv_zavodizod::lm_invoker {

// Notes that an event was handed over, and marks what the caller's emitter raises as the caller's
// own error.
class CallerEmitter final : public qorv_core::EventEmitter {
 public:
  explicit CallerEmitter(std::shared_ptr<qorv_core::EventEmitter> inner) : inner_(std::move(inner)) {}
  qorv_core::Task<void> emit(qorv_core::Event event) override {
    delivered_ = true;
    return qorv_core::emit_to_caller(inner_, std::move(event));
  }
  bool delivered() const noexcept { return delivered_; }

  // The caller's only handler when the caller's emitter is a plain one with exactly one: what emit
  // would await. The event the caller then awaits it with counts as delivered; what it raises is
  // the caller's own error, to be marked as such (qorv_core::as_caller_error) where it is awaited.
  const Handler* sole_handler() noexcept {
    const std::vector<Handler>* handlers = qorv_core::detail::plain_handlers(*inner_);
    if (handlers == nullptr || handlers->size() != 1) return nullptr;
    delivered_ = true;
    return &handlers->front();
  }

 private:
  std::shared_ptr<qorv_core::EventEmitter> inner_;
  bool delivered_ = false;
};

}  // namespace qorv_zavodizod::lm_invoker
