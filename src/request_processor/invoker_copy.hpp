// Invoker helpers of the request processors and components: the model identifier of any
// invoker and the errors that move a cascade on.
#pragma once

#include <exception>
#include <string>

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

// The class name of an error as warnings show it.
std::string error_class_name(const std::exception_ptr& error);

}  // namespace qorv_zavodizod::request_processor::detail
