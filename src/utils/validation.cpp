/*
 * Turns loosely typed arguments into checked ones or refuses them: trace attributes are filtered
 * down to scalars, and a component's supported systems are matched against a platform name. The
 * shorter validate_os overloads end in the three-argument one with current_platform() as the
 * platform. The URL check logs a warning and forwards to qorv_core.
 */
#include "qorv_zavodizod/utils/validation.hpp"

#include "qorv_core/pyrepr.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::utils {

TraceAttributes validate_trace_attributes(const std::optional<AnyMap>& trace_attributes,
                                          const qorv_core::Logger& logger) {
  TraceAttributes out;
  if (!trace_attributes) return out;
  // Nulls, lists, maps and object leaves are dropped with a warning rather than an error; what
  // remains keeps the map's order.
  for (const auto& [key, value] : *trace_attributes) {
    if (value.is_string())
      out.emplace_back(key, value.as_string());
    else if (value.is_bool())
      out.emplace_back(key, value.as_bool());
    else if (value.is_int())
      out.emplace_back(key, value.as_int());
    else if (value.is_double())
      out.emplace_back(key, value.as_double());
    else
      logger.warning("Skipping trace attribute " + qorv_core::pyrepr::quote(key) + " with unsupported value type " +
                     qorv_core::pyrepr::quote(value.kind_name()) + ".");
  }
  return out;
}

// Chosen at compile time; a build for neither Windows nor Apple reports "linux".
std::string_view current_platform() noexcept {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

void validate_os(const std::vector<std::string>& supported_os, std::string_view module_name,
                 std::string_view platform) {
  const std::string name = qorv_core::pyrepr::quote(module_name);
  // Refused apart from the general case, whose message would otherwise end in an empty list.
  if (supported_os.empty())
    throw exceptions::ZavodizodOSError("The " + name + " is not supported on any operating system. Use a different "
                                       "component.");
  std::string listed;
  for (const auto& os : supported_os) {
    // A prefix is enough, so "win" accepts "win32". The first match returns, and `listed` matters
    // only when none matches.
    if (platform.starts_with(os)) return;
    if (!listed.empty()) listed += ", ";
    listed += os;
  }
  throw exceptions::ZavodizodOSError("The " + name + " is only supported on the following systems: " + listed +
                                     ". Run it on a supported system.");
}

void validate_os(const std::vector<std::string>& supported_os, std::string_view module_name) {
  validate_os(supported_os, module_name, current_platform());
}

void validate_os(std::string_view supported_os, std::string_view module_name) {
  validate_os(std::vector<std::string>{std::string(supported_os)}, module_name, current_platform());
}

bool is_valid_url(std::string_view text) {
  // The logger is fetched once, on the first call, while the warning is logged on every call.
  static const auto logger = qorv_core::LoggerManager().get_logger(VALIDATION_LOGGER_NAME);
  logger->warning(
      "Importing 'is_valid_url' from 'qorv_zavodizod.utils.validation' is deprecated. Please use 'from "
      "qorv_core.utils import is_valid_url' instead. This import path will be removed in v0.7.0.");
  return qorv_core::is_valid_url(text);
}

}  // namespace qorv_zavodizod::utils
