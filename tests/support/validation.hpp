// Test helper for record validation errors.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_test {

// Field locations of the validation error thrown by f; fails the test when none is thrown.
template <class F>
std::vector<std::string> failing_fields(F&& f) {
  try {
    f();
  } catch (const qorv_zavodizod::utils::ValidationError& e) {
    std::vector<std::string> locs;
    for (const auto& err : e.errors()) locs.push_back(err.loc);
    return locs;
  }
  ADD_FAILURE() << "no validation error";
  return {};
}

}  // namespace qorv_test
