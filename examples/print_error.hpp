// Prints an error with each error that caused it (its cause, or the exception it nests),
// outermost first, so that the cause of a general message ("Unable to connect ...") is in plain
// sight.
#pragma once

#include <exception>
#include <ostream>

#include "qorv_core/exceptions.hpp"

inline void print_error(std::ostream& out, std::exception_ptr error) {
  const char* prefix = "error: ";
  for (int depth = 0; error && depth < 16; ++depth) {
    out << prefix << qorv_core::describe_exception(error) << "\n";
    prefix = "  caused by: ";
    std::exception_ptr next;
    try {
      std::rethrow_exception(error);
    } catch (const qorv_core::BaseError& e) {
      next = e.cause();
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e); !next && nested != nullptr)
        next = nested->nested_ptr();
    } catch (const std::nested_exception& nested) {
      next = nested.nested_ptr();
    } catch (...) {
    }
    error = next;
  }
}
