// Invoker helpers of the request processors and components: the model identifier of any
// invoker, the errors that move a cascade on and the watch on what the caller was shown.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "qorv_core/event.hpp"

#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"

namespace qorv_zavodizod::request_processor::detail {

// The invoker's parsed model identifier.
inline const schema::ModelId& invoker_model_id(const lm_invoker::BaseLMInvoker& invoker) {
  return invoker.parsed_model_id();
}

// True for the failures after which a cascade tries its next candidate: invoker errors and
// time-outs. A cancellation is never one of them.
bool is_fallback_error(const std::exception_ptr& error) noexcept;

// The caller's emitter as a cascade's attempts see it. Once an attempt handed the caller an event,
// its failure ends the cascade: the next candidate's answer would follow the part already shown.
class DeliveryWatch final : public qorv_core::EventEmitter {
 public:
  explicit DeliveryWatch(std::shared_ptr<qorv_core::EventEmitter> inner) : inner_(std::move(inner)) {}
  qorv_core::Task<void> emit(qorv_core::Event event) override {
    delivered_ = true;
    return inner_->emit(std::move(event));
  }
  bool delivered() const noexcept { return delivered_; }

 private:
  std::shared_ptr<qorv_core::EventEmitter> inner_;
  bool delivered_ = false;
};

// The class name of an error as warnings show it.
std::string error_class_name(const std::exception_ptr& error);

}  // namespace qorv_zavodizod::request_processor::detail
