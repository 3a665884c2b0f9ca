#include "qorv_core/print_error.hpp"

#include <ostream>

#include "qorv_core/exceptions.hpp"

namespace qorv_core {

namespace {

// The error's cause: a library error's own, else the exception it nests.
std::exception_ptr cause_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const BaseError& e) {
    if (e.cause()) return e.cause();
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) return nested->nested_ptr();
  } catch (const std::nested_exception& nested) {
    return nested.nested_ptr();
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

std::string describe_error_chain(const std::exception_ptr& error) {
  std::string out;
  std::exception_ptr current = error;
  for (int depth = 0; current && depth < 16; ++depth) {
    out += depth == 0 ? "error: " : "  caused by: ";
    // Lines after the first (an invoker error's debug information) sit under their error's line.
    for (char c : describe_exception(current)) {
      out += c;
      if (c == '\n') out += "    ";
    }
    out += '\n';
    current = cause_of(current);
  }
  return out;
}

void print_error(std::ostream& out, const std::exception_ptr& error) { out << describe_error_chain(error) << std::flush; }

}  // namespace qorv_core
