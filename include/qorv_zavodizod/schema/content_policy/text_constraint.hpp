// Length constraint on text items, counted in Unicode code points; the built-in transform cuts the
// text to max_size characters from the configured side.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_zavodizod/schema/content_policy/constraint.hpp"
#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema::content_policy {

// Enumeration for text constraint units.
QORV_STR_ENUM(TextUnit, (CHARS, "chars"));

struct TextConstraintOptions {
  std::optional<std::int64_t> max_size{};
  std::optional<std::int64_t> min_size{};
  OnViolation on_violation = OnViolation::TRANSFORM;
  BaseConstraint<std::string>::TransformFunc transform_func{};
  TextUnit unit = TextUnit::CHARS;
  // Unset acts as RIGHT.
  std::optional<TruncateSide> truncate_side = TruncateSide::RIGHT;
};

class TextConstraint : public BaseConstraint<std::string> {
 public:
  // Validates the bounds; a failure throws utils::ValidationError (the record-level rules carry
  // their ZavodizodValueError's message).
  static std::shared_ptr<const TextConstraint> create(TextConstraintOptions options = {});
  // From a map: "max_size", "min_size", "on_violation", "unit", "truncate_side" (text or None) and
  // "transform_func" (a TransformFunc object leaf). Other keys are ignored.
  static std::shared_ptr<const TextConstraint> model_validate(const utils::AnyMap& data);

  TextUnit unit = TextUnit::CHARS;
  std::optional<TruncateSide> truncate_side = TruncateSide::RIGHT;

  std::string_view class_name() const override { return "TextConstraint"; }
  std::string_view unit_value() const override { return unit.value(); }

  // Number of code points; each byte that is not valid UTF-8 counts as one.
  Size _measure(const std::string& item, LazyLoad& loaded) const override;
  // The first (RIGHT) or last (LEFT) max_size code points; never lengthens.
  std::string _default_transform(const std::string& item, LazyLoad& loaded) const override;

  static std::int64_t code_point_count(std::string_view text);

 protected:
  TextConstraint() = default;
};

}  // namespace qorv_zavodizod::schema::content_policy
