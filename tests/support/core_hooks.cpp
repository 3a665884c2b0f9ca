#include "qorv_core/testing.hpp"

#include "test_seams.hpp"

namespace qorv_core::testing {

AllowLoopbackUrls::AllowLoopbackUrls() { detail::add_loopback_allowance(1); }
AllowLoopbackUrls::~AllowLoopbackUrls() { detail::add_loopback_allowance(-1); }

OptionalPackageOverride::OptionalPackageOverride(std::string module, bool available)
    : module_(std::move(module)), previous_(detail::exchange_package_override(module_, available)) {}

OptionalPackageOverride::~OptionalPackageOverride() { detail::exchange_package_override(module_, previous_); }

}  // namespace qorv_core::testing
