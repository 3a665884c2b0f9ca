/*
 * Answers which platform the process counts as, using a process-wide override if one is set, and
 * checks it for a class. A mutex guards the override.
 */
#include "platform.hpp"

#include <mutex>

#include "qorv_zavodizod/utils/validation.hpp"

namespace qorv_zavodizod::realtime_session::detail {

namespace {

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& platform_override() {
  // The reference returned may be used only while override_mutex() is held.
  static std::optional<std::string> name;
  return name;
}

}  // namespace

std::string platform_name() {
  std::lock_guard lock(override_mutex());
  // Returned as a copy, so the caller's string does not depend on the override after the lock is
  // released.
  if (platform_override()) return *platform_override();
  return std::string(utils::current_platform());
}

void set_platform_override(std::optional<std::string> name) {
  std::lock_guard lock(override_mutex());
  platform_override() = std::move(name);
}

void require_platform(std::string_view supported, std::string_view class_name) {
  utils::validate_os({std::string(supported)}, class_name, platform_name());
}

}  // namespace qorv_zavodizod::realtime_session::detail
