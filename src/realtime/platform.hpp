// The platform name the device streamers check against, with an override for tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorv_zavodizod::realtime_session::detail {

// The override when one is set, else the running system's name ("linux", "win32", ...).
std::string platform_name();
// Replaces the running system's name for every later check (none restores it).
void set_platform_override(std::optional<std::string> name);

// ZavodizodOSError unless the platform name starts with `supported`; names the class.
void require_platform(std::string_view supported, std::string_view class_name);

}  // namespace qorv_zavodizod::realtime_session::detail
