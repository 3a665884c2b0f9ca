// Internal: the state that the test-only hooks (tests/support/hooks/qorv_core/testing.hpp) change.
// Nothing here is installed or reachable from configuration or the environment.
#pragma once

#include <optional>
#include <string>

namespace qorv_core::detail {

// Adds `delta` to the count of live loopback allowances (see loopback_allowed_for_tests).
void add_loopback_allowance(int delta) noexcept;

// Sets (or, with none, drops) the override of an optional package's availability; returns the
// override it replaced.
std::optional<bool> exchange_package_override(const std::string& module, std::optional<bool> available);

}  // namespace qorv_core::detail
