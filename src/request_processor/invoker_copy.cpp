/*
 * Classifies and names exceptions held as exception_ptr. Both functions rethrow the stored
 * exception inside a try block and let the order of handlers decide the answer.
 */
#include "request_processor/invoker_copy.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::request_processor::detail {

bool is_fallback_error(const std::exception_ptr& error) noexcept {
  // The null test has to run first, because rethrowing a null exception_ptr is undefined.
  if (!error || qorv_core::is_cancellation(error)) return false;
  try {
    std::rethrow_exception(error);
  } catch (const exceptions::BaseInvokerError&) {
    return true;
  } catch (const qorv_core::TimeoutErrorKind&) {
    return true;
  } catch (...) {
    // Swallowing everything else matters under noexcept, where an escaping exception would
    // terminate the program.
    return false;
  }
}

std::string error_class_name(const std::exception_ptr& error) {
  try {
    // Requires a non-null pointer.
    std::rethrow_exception(error);
  } catch (const qorv_core::BaseError& e) {
    return e.class_name();
  } catch (const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name != nullptr ? name : typeid(e).name();
    // The demangled buffer is malloc-allocated, and text already holds its own copy.
    std::free(name);
    if (auto pos = text.rfind("::"); pos != std::string::npos) text.erase(0, pos + 2);
    return text;
  } catch (...) {
    return "Exception";
  }
}

}  // namespace qorv_zavodizod::request_processor::detail
