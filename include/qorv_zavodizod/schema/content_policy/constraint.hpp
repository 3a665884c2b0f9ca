// Size constraints on one input modality: the violation policy, the memoising loader shared by
// measuring and transforming, and the base that decides pass, refuse or transform-and-re-measure.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "qorv_core/str_enum.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::schema::content_policy {

// What a constraint does with an item outside its bounds.
QORV_STR_ENUM(OnViolation, (TRANSFORM, "transform"), (RAISE, "raise"));

inline constexpr std::string_view CONSTRAINT_LOGGER_NAME = "qorv_zavodizod.schema.content_policy.constraint";

// Runs a zero-argument loader once, on first get(); a loader that fails runs again next time.
class LazyLoad {
 public:
  explicit LazyLoad(std::function<std::any()> loader) : _loader(std::move(loader)) {}
  const std::any& get() {
    if (!_is_loaded) {
      _value = _loader();
      _is_loaded = true;
    }
    return _value;
  }
  bool is_loaded() const noexcept { return _is_loaded; }

 private:
  std::function<std::any()> _loader;
  std::any _value;
  bool _is_loaded = false;
};

// A measured size: whole units, or a fractional measure such as seconds.
using Size = std::variant<std::int64_t, double>;

// 150, 30.0, 12.5
std::string size_text(const Size& size);
// Decimal digits, or None when unset.
std::string bound_text(const std::optional<std::int64_t>& bound);

namespace detail {
// Field rules of the bounds: each, when set, at least 1. Throws utils::ValidationError.
void check_bound_fields(std::string_view record_name, const std::optional<std::int64_t>& max_size,
                        const std::optional<std::int64_t>& min_size);
// Runs a record-level rule; its ZavodizodValueError becomes the record's validation error.
void run_record_validator(std::string_view record_name, const std::function<void()>& validator);
void log_transforming(const std::string& size, std::string_view class_name, const std::optional<std::int64_t>& max_size,
                      const std::optional<std::int64_t>& min_size, std::string_view unit);
}  // namespace detail

template <class Item>
class BaseConstraint {
 public:
  using TransformFunc = std::function<Item(const Item&)>;

  struct InitialCheck {
    bool violates_max = false;
    bool violates_min = false;
    std::string size;
  };

  virtual ~BaseConstraint() = default;

  std::optional<std::int64_t> max_size;
  std::optional<std::int64_t> min_size;
  OnViolation on_violation = OnViolation::TRANSFORM;
  // Replaces the built-in transform; receives the item exactly as given to enforce().
  TransformFunc transform_func;

  // The very item when it lies within the bounds, else the transformed item (TRANSFORM) or a
  // ZavodizodValueError (RAISE, or a transformed item still outside).
  Item enforce(const Item& item) const {
    LazyLoad loaded([this, &item] { return _load(item); });
    const InitialCheck check = _initial_check(item, loaded);
    if (!check.violates_max && !check.violates_min) return item;
    if (on_violation == OnViolation::RAISE) _raise_violation(check.size, check.violates_max);
    detail::log_transforming(check.size, class_name(), max_size, min_size, unit_value());
    Item transformed = transform_func ? transform_func(item) : _default_transform(item, loaded);
    _post_transformation_check(transformed);
    return transformed;
  }

  virtual std::string_view class_name() const = 0;
  // Text value of the subclass's unit.
  virtual std::string_view unit_value() const = 0;

  virtual InitialCheck _initial_check(const Item& item, LazyLoad& loaded) const {
    const Size size = _measure(item, loaded);
    const auto [violates_max, violates_min] = _check_bounds(size);
    return {violates_max, violates_min, size_text(size)};
  }

  virtual void _post_transformation_check(const Item& transformed) const {
    LazyLoad loaded([this, &transformed] { return _load(transformed); });
    const Size new_size = _measure(transformed, loaded);
    const auto [new_max, new_min] = _check_bounds(new_size);
    if (new_max || new_min)
      throw exceptions::ZavodizodValueError("Size is now " + size_text(new_size) + " (" + std::string(unit_value()) +
                                            "), still outside [min_size=" + bound_text(min_size) +
                                            ", max_size=" + bound_text(max_size) + "]. Correct the value and retry.");
  }

  // (violates_max, violates_min); bounds are inclusive.
  virtual std::pair<bool, bool> _check_bounds(const Size& size) const {
    const double s = std::visit([](auto v) { return static_cast<double>(v); }, size);
    return {max_size && s > static_cast<double>(*max_size), min_size && s < static_cast<double>(*min_size)};
  }

  [[noreturn]] virtual void _raise_violation(const std::string& size, bool violates_max) const {
    const std::string_view name = violates_max ? "max_size" : "min_size";
    throw exceptions::ZavodizodValueError("Content violates the size constraint: " + std::string(name) + "=" +
                                          bound_text(violates_max ? max_size : min_size) + " (" +
                                          std::string(unit_value()) + "), actual size=" + size +
                                          ". Provide content within the size bounds and retry.");
  }

  virtual std::any _load(const Item& /*item*/) const { throw exceptions::ZavodizodNotImplementedError(); }
  virtual Size _measure(const Item& item, LazyLoad& loaded) const = 0;
  virtual Item _default_transform(const Item& item, LazyLoad& loaded) const = 0;

  // Record-level rule: at least one bound, and min_size not above max_size.
  virtual void _validate_bounds() const {
    if (!max_size && !min_size)
      throw exceptions::ZavodizodValueError(
          "At least one of `max_size` or `min_size` must be set. Set at least one of them and retry.");
    _validate_axis_bounds(min_size, max_size);
  }

  static void _validate_axis_bounds(const std::optional<std::int64_t>& min_bound,
                                    const std::optional<std::int64_t>& max_bound,
                                    const std::optional<std::string>& axis_name = std::nullopt) {
    if (!min_bound || !max_bound || *min_bound <= *max_bound) return;
    const std::string suffix = axis_name && !axis_name->empty() ? " " + *axis_name : "";
    throw exceptions::ZavodizodValueError("min_size" + suffix + " (" + std::to_string(*min_bound) +
                                          ") cannot be greater than max_size" + suffix + " (" +
                                          std::to_string(*max_bound) +
                                          "). Set min_size to a value no greater than max_size and retry.");
  }

 protected:
  BaseConstraint() = default;
  BaseConstraint(const BaseConstraint&) = default;
  BaseConstraint& operator=(const BaseConstraint&) = default;

  // Field rules, then the record-level rule, as a subclass's factory runs them once.
  void _validate(std::string_view record_name) const {
    detail::check_bound_fields(record_name, max_size, min_size);
    detail::run_record_validator(record_name, [this] { _validate_bounds(); });
  }
};

}  // namespace qorv_zavodizod::schema::content_policy
