// Marker of a deprecated model-name constant: reading it yields the model string and warns once per
// qualified name per process.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qorv_zavodizod::model {

class Deprecated {
 public:
  // A marker with an explicit reason; unbound (empty name) until bind().
  constexpr Deprecated(std::string_view value, std::string_view reason) noexcept
      : value_(value), text_(reason), kind_(Kind::reason) {}

  // Reason "Retired <Month> <DD>, <YYYY>."
  static constexpr Deprecated retired(std::string_view value, std::chrono::year_month_day retired_on) noexcept {
    Deprecated d(value, {});
    d.kind_ = Kind::retired;
    d.date_ = retired_on;
    return d;
  }
  // Reason "Superseded by <replacement>."
  static constexpr Deprecated superseded(std::string_view value, std::string_view replacement) noexcept {
    Deprecated d(value, replacement);
    d.kind_ = Kind::superseded;
    return d;
  }
  // A preview model; its reason reads as for superseded().
  static constexpr Deprecated preview(std::string_view value, std::string_view replacement) noexcept {
    return superseded(value, replacement);
  }

  // The same marker bound to its table: name "<Table>.<MEMBER>", warnings to `logger_name`.
  constexpr Deprecated bind(std::string_view qualified_name, std::string_view logger_name) const noexcept {
    Deprecated d = *this;
    d.name_ = qualified_name;
    d.logger_ = logger_name;
    return d;
  }

  // Fields of the marker; reading them does not warn.
  constexpr std::string_view raw_value() const noexcept { return value_; }
  constexpr std::string_view name() const noexcept { return name_; }
  constexpr std::string_view logger_name() const noexcept { return logger_; }
  std::string reason() const;

  // Reads the member: the model string, after a warning on the first read of this name.
  std::string_view get() const;
  operator std::string_view() const { return get(); }

  // Forgets which names have warned, so that each warns again on its next read.
  static void reset_warnings();

 private:
  enum class Kind { reason, retired, superseded };

  std::string_view value_;
  std::string_view text_;  // the reason, or the replacement
  Kind kind_;
  std::chrono::year_month_day date_{};
  std::string_view name_;
  std::string_view logger_;
};

}  // namespace qorv_zavodizod::model

// Declares a deprecated member of a model-name table whose struct defines kModuleName.
#define QORV_DEPRECATED_MODEL(Table, Member, marker) \
  static constexpr ::qorv_zavodizod::model::Deprecated Member = (marker).bind(#Table "." #Member, kModuleName)
