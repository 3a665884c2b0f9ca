// Hooks for tests only, in the test-only library qorv_test_fake_server (tests/support/core_hooks.cpp):
// neither installed nor part of the shipped libraries. Nothing here is reachable from configuration
// or the environment: a policy changes only while a guard object that test code created is alive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorv_core::testing {

// While at least one guard is alive (process-wide), is_valid_url also accepts loopback hosts:
// 127.0.0.0/8, ::1, IPv4-mapped loopback, "localhost" and "*.localhost". Other refusals stay.
class AllowLoopbackUrls {
 public:
  AllowLoopbackUrls();
  ~AllowLoopbackUrls();
  AllowLoopbackUrls(const AllowLoopbackUrls&) = delete;
  AllowLoopbackUrls& operator=(const AllowLoopbackUrls&) = delete;
};

// Marks an optional package available or not for check_optional_packages while the guard is
// alive; the previous state of that name comes back when it ends.
class OptionalPackageOverride {
 public:
  OptionalPackageOverride(std::string module, bool available);
  ~OptionalPackageOverride();
  OptionalPackageOverride(const OptionalPackageOverride&) = delete;
  OptionalPackageOverride& operator=(const OptionalPackageOverride&) = delete;

 private:
  std::string module_;
  std::optional<bool> previous_;
};

}  // namespace qorv_core::testing
