/*
 * Hands out the value of a deprecated model constant and logs a warning when its name has not been
 * warned about yet. The warned names sit in one shared set behind a mutex; get() checks and fills
 * it, and reset_warnings() empties it so that names can warn again. A constant with an empty name
 * is not remembered and warns on every read.
 */
#include "qorv_zavodizod/model/deprecated.hpp"

#include <array>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "qorv_core/logging.hpp"
#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::model {
namespace {

struct WarnedNames {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;
};

WarnedNames& warned_names() {
  static WarnedNames instance;
  return instance;
}

constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};

}  // namespace

std::string Deprecated::reason() const {
  switch (kind_) {
    case Kind::retired: {
      const unsigned month = static_cast<unsigned>(date_.month());
      // A month outside 1 to 12 prints as "?" instead of indexing past the table. The 5th of March
      // 2024 gives "Retired March 05, 2024."
      const std::string_view month_name = month >= 1 && month <= 12 ? kMonths[month - 1] : std::string_view("?");
      return fmt::format("Retired {} {:02d}, {:04d}.", month_name, static_cast<unsigned>(date_.day()),
                         static_cast<int>(date_.year()));
    }
    case Kind::superseded:
      return fmt::format("Superseded by {}.", text_);
    case Kind::reason:
      break;
  }
  return std::string(text_);
}

std::string_view Deprecated::get() const {
  auto& warned = warned_names();
  {
    // The lock is released before logging, so a log handler that itself reads a deprecated
    // constant does not lock this mutex twice.
    std::lock_guard lock(warned.mutex);
    if (warned.names.contains(name_)) return value_;
  }
  qorv_core::LoggerManager().get_logger(logger_)->warning(
      fmt::format("Model constant {} ({}) is deprecated. {}", qorv_core::pyrepr::quote(name_), value_, reason()));
  if (!name_.empty()) {
    std::lock_guard lock(warned.mutex);
    warned.names.emplace(name_);
  }
  return value_;
}

void Deprecated::reset_warnings() {
  auto& warned = warned_names();
  std::lock_guard lock(warned.mutex);
  warned.names.clear();
}

}  // namespace qorv_zavodizod::model
