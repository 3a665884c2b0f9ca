// Helpers shared by the transport tests.
#pragma once

#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "support/run_task.hpp"

// Runs one request on a fresh io_context; the error (if any) instead of the response.
template <class F>
std::exception_ptr failure(F make) {
  try {
    qorv_test::run_task(make);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The message of an error of type E; a test failure for no error or another type.
template <class E>
std::string expect_error(const std::exception_ptr& error, const std::string& context = {}) {
  EXPECT_TRUE(error) << context;
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << context << ": unexpected error: " << e.what();
  }
  return {};
}
