// Checks of trace attributes and of the running platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::utils {

inline constexpr std::string_view VALIDATION_LOGGER_NAME = "qorv_zavodizod.utils.validation";

// A value a trace attribute may hold.
using TraceValue = std::variant<std::string, bool, std::int64_t, double>;
// Trace attributes in their order.
using TraceAttributes = std::vector<std::pair<std::string, TraceValue>>;

// The entries whose values are text, boolean, integer or real, in order; every other entry is
// dropped with one warning through `logger`. Never throws.
TraceAttributes validate_trace_attributes(const std::optional<AnyMap>& trace_attributes,
                                          const qorv_core::Logger& logger);

// The running operating system: "linux", "darwin", or "win32".
std::string_view current_platform() noexcept;

// Returns when the running system's identifier begins with one of the names; otherwise throws
// ZavodizodOSError naming the component (an empty list fails on every system).
void validate_os(const std::vector<std::string>& supported_os, std::string_view module_name);
void validate_os(std::string_view supported_os, std::string_view module_name);
// Same against a given platform identifier.
void validate_os(const std::vector<std::string>& supported_os, std::string_view module_name,
                 std::string_view platform);

// Deprecated alias of qorv_core::is_valid_url; logs a deprecation warning on every call.
bool is_valid_url(std::string_view text);

}  // namespace qorv_zavodizod::utils
