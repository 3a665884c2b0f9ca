#include "qorv_core/deprecation.hpp"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "qorv_core/logging.hpp"

namespace qorv_core {

void warn_deprecated(std::string_view operation, const Deprecation& info) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> warned;
  {
    std::lock_guard lock(mutex);
    if (!warned.emplace(operation).second) return;
  }
  static const auto logger = LoggerManager().get_logger("qorv_core.utils.deprecation");
  logger->warning(fmt::format("{} is deprecated since version {} and will be removed in version {}. {}", operation,
                              info.deprecated_in, info.removed_in, info.details));
}

}  // namespace qorv_core
