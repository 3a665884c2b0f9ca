/*
 * Sorts errors into cancellations, errors marked as the caller's and the rest, and supplies
 * executors that run handlers one at a time. as_caller_error adds the mark, is_caller_error tests
 * for it and unwrap_caller_error takes it off.
 */
#include "qorv_core/task.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace qorv_core {

// Only Asio's operation_aborted counts as a cancellation; null does not.
bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::exception_ptr as_caller_error(std::exception_ptr error) {
  // Cancellations stay unwrapped so that is_cancellation still recognises them, and an error
  // already marked is not wrapped twice.
  if (!error || is_cancellation(error) || is_caller_error(error)) return error;
  return std::make_exception_ptr(CallerError(std::move(error)));
}

bool is_caller_error(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CallerError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Removes the outermost mark only; unmarked errors and null come back unchanged.
std::exception_ptr unwrap_caller_error(std::exception_ptr error) noexcept {
  if (!error) return error;
  try {
    std::rethrow_exception(error);
  } catch (const CallerError& marked) {
    return marked.error();
  } catch (...) {
    return error;
  }
}

namespace detail {

namespace {
using IoExecutor = boost::asio::io_context::executor_type;
}  // namespace

// Recognises just these two strand types, which are the ones new_strand makes. Another executor
// that happens to be serial is reported as not serial.
bool runs_serially(const boost::asio::any_io_executor& ex) noexcept {
  return ex.target<boost::asio::strand<IoExecutor>>() != nullptr ||
         ex.target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr;
}

boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& ex) {
  if (const auto* io = ex.target<IoExecutor>()) return boost::asio::make_strand(*io);
  return boost::asio::make_strand(ex);
}

// Reusing an existing strand keeps its handlers in one order; a second strand would not be
// serialised with the first.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex) {
  return runs_serially(ex) ? ex : new_strand(ex);
}

}  // namespace detail

}  // namespace qorv_core
