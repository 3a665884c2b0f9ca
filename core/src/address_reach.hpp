// Internal: how far an IP address reaches, shared by the URL check and the transport's address policy.
#pragma once

#include <array>
#include <cstdint>

namespace qorv_core::detail {

enum class AddressReach { global, loopback, local };

AddressReach address_reach_v4(std::uint32_t address);
// IPv4-mapped, -compatible, NAT64 and 6to4 forms are judged by the IPv4 address they carry.
AddressReach address_reach_v6(const std::array<unsigned char, 16>& bytes);
// True while a testing::AllowLoopbackUrls guard is alive.
bool loopback_allowed_for_tests() noexcept;

}  // namespace qorv_core::detail
