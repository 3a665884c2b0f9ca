// Prints an error with each error that caused it, outermost first, so that the cause of a
// general message ("An unexpected error occurred ...") is in plain sight.
#pragma once

#include <exception>
#include <ostream>

#include "qorv_core/exceptions.hpp"

inline void print_error(std::ostream& out, std::exception_ptr error) {
  const char* prefix = "error: ";
  for (int depth = 0; error && depth < 16; ++depth) {
    out << prefix << qorv_core::describe_exception(error) << "\n";
    prefix = "  caused by: ";
    try {
      std::rethrow_exception(error);
    } catch (const qorv_core::BaseError& e) {
      error = e.cause();
    } catch (...) {
      error = nullptr;
    }
  }
}
