// Invoker helpers of the request processors and components: the model identifier of any
// invoker, a stand-alone copy of an invoker, and the errors that move a cascade on.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"

namespace qorv_zavodizod::request_processor::detail {

// The invoker's parsed model identifier.
const schema::ModelId& invoker_model_id(const lm_invoker::BaseLMInvoker& invoker);

// A new invoker of the same class settings, model, tools, response schema, hyperparameters,
// thinking, retry configuration, transformers and content policy as `source`, whose provider
// hooks (message formatting, system-message handling, the model call, context window, token
// counting) run on `source`. It has operation namespaces of its own, so a prompt builder stored
// on it never reaches `source`; setters called on it change only the copy.
std::shared_ptr<lm_invoker::BaseLMInvoker> copy_invoker(const std::shared_ptr<lm_invoker::BaseLMInvoker>& source);

// True for the failures after which a cascade tries its next candidate: invoker errors and
// time-outs. A cancellation is never one of them.
bool is_fallback_error(const std::exception_ptr& error) noexcept;

// The class name of an error as warnings show it.
std::string error_class_name(const std::exception_ptr& error);

}  // namespace qorv_zavodizod::request_processor::detail
