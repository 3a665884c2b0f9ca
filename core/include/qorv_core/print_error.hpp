// Prints an error with each error that caused it, outermost first, so that the cause of a general
// message ("Unable to connect ...") is in plain sight:
//
//   co_spawn(io, ask(), [](std::exception_ptr error) { if (error) qorv_core::print_error(std::cerr, error); });
//
//   error: ProviderConnectionError: Unable to connect to the provider. ...
//     caused by: ConnectionError: Could not connect to api.example.com:443: Connection refused.
#pragma once

#include <exception>
#include <iosfwd>
#include <string>

namespace qorv_core {

// The error and its causes, one a line: "error: " and describe_exception() of the error, then
// "  caused by: " and that of each cause (a library error's cause(), else the exception it nests),
// at most 16 deep, each further line of an error's text indented under it. Empty for no error.
std::string describe_error_chain(const std::exception_ptr& error);

// Writes describe_error_chain(error) to `out`.
void print_error(std::ostream& out, const std::exception_ptr& error);

}  // namespace qorv_core
