// Waiting time that a throttling provider asks for in its response headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorv_zavodizod::utils {

inline constexpr std::int64_t MILLISECONDS_PER_SECOND = 1000;
inline constexpr std::string_view HTTP_DATE_FORMAT = "%a, %d %b %Y %H:%M:%S GMT";
// Longest wait returned (one day); larger values are capped to it.
inline constexpr std::int64_t RETRY_AFTER_MAX_SECONDS = 86400;

// Header name and value pairs in response order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Seconds to wait, from "retry-after-ms" (milliseconds; when present it alone decides) or
// "retry-after" (seconds, or an HTTP date taken as UTC). Names match in any letter case, a later
// name replacing an earlier one. Rounds up, never below 0, never above RETRY_AFTER_MAX_SECONDS;
// none for a missing or unreadable value. Never throws.
std::optional<std::int64_t> parse_retry_after(const HeaderList& headers);
// Same, with the clock reading that an HTTP date is compared with.
std::optional<std::int64_t> parse_retry_after(const HeaderList& headers, std::chrono::system_clock::time_point now);

}  // namespace qorv_zavodizod::utils
