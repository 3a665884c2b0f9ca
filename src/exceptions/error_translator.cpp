/*
 * Converts a provider's exception into an invoker error with the extractor chosen for that
 * provider. Null, cancellations, the library's own errors and the exact TimeoutError class come
 * back unchanged.
 */
#include "qorv_zavodizod/exceptions/error_translator.hpp"

#include "qorv_core/task.hpp"
#include "qorv_zavodizod/exceptions/error_extractor/error_extractor_registry.hpp"

namespace qorv_zavodizod::exceptions {

InvokerErrorTranslator::InvokerErrorTranslator(schema::ModelProvider provider, std::string class_name)
    : extractor_(error_extractor::get_error_extractor(provider)()), class_name_(std::move(class_name)) {}

std::exception_ptr InvokerErrorTranslator::operator()(std::exception_ptr error) const {
  if (!error || qorv_core::is_cancellation(error)) return error;
  try {
    // Rethrown just to learn its type. A class derived from TimeoutError fails the exact
    // comparison and goes on to the extractor.
    std::rethrow_exception(error);
  } catch (const BaseZavodizodError&) {
    return error;
  } catch (const qorv_core::TimeoutError& e) {
    // The retry facility's own time-out, not a transport one.
    if (&e.class_info() == &qorv_core::TimeoutError::static_class_info()) return error;
  } catch (...) {
  }
  return extractor_->resolve(std::move(error), class_name_);
}

}  // namespace qorv_zavodizod::exceptions
