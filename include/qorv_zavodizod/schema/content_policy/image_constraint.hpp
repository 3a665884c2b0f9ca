// Size constraint on image attachments: pixel dimensions (per axis) or encoded bytes. The built-in
// transform resizes with the Lanczos filter, or downscales and re-encodes until the bytes fit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/content_policy/constraint.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::image_codec {
struct Image;
}

namespace qorv_zavodizod::schema::content_policy {

QORV_STR_ENUM(ImageUnit, (PIXELS, "pixels"), (BYTES, "bytes"));

struct DefaultImageCompressionConfig {
  static constexpr double BYTE_RESIZE_SAFETY_FACTOR = 0.85;
  static constexpr std::int64_t MAX_BYTE_RESIZE_ATTEMPTS = 5;
};

// An integer bounds both axes; a (width, height) pair bounds each on its own (pixels only).
using ImageBound = std::variant<std::int64_t, std::pair<std::int64_t, std::int64_t>>;
using AxisPair = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;

struct ImageConstraintOptions {
  std::optional<ImageBound> max_size{};
  std::optional<ImageBound> min_size{};
  OnViolation on_violation = OnViolation::TRANSFORM;
  BaseConstraint<std::shared_ptr<attachment::Attachment>>::TransformFunc transform_func{};
};

class ImageConstraint : public BaseConstraint<std::shared_ptr<attachment::Attachment>> {
 public:
  using Item = std::shared_ptr<attachment::Attachment>;

  // Validates the bounds; a failure throws utils::ValidationError carrying the ZavodizodValueError message.
  static std::shared_ptr<const ImageConstraint> create(ImageUnit unit, ImageConstraintOptions options = {});
  // From a map: "unit" (required, member text), "max_size" and "min_size" (an integer, a list of two
  // integers, or None), "on_violation" and "transform_func" (a TransformFunc object leaf). Other
  // keys are ignored.
  static std::shared_ptr<const ImageConstraint> model_validate(const utils::AnyMap& data);

  ImageUnit unit;
  // The bounds as given (the base's integer bounds mirror them when they are integers).
  std::optional<ImageBound> max_bound;
  std::optional<ImageBound> min_bound;

  std::string_view class_name() const override { return "ImageConstraint"; }
  std::string_view unit_value() const override { return unit.value(); }

  void _validate_bounds() const override;
  InitialCheck _initial_check(const Item& item, LazyLoad& loaded) const override;
  void _post_transformation_check(const Item& transformed) const override;
  [[noreturn]] void _raise_violation(const std::string& size, bool violates_max) const override;
  // An image_codec::Image.
  std::any _load(const Item& item) const override;
  Size _measure(const Item& item, LazyLoad& loaded) const override;
  Item _default_transform(const Item& item, LazyLoad& loaded) const override;

  static AxisPair _as_pair(const std::optional<ImageBound>& bound);
  // 640, (640, 480) or None.
  static std::string _bound_text(const std::optional<ImageBound>& bound);
  std::pair<bool, bool> _check_dimension_bounds(std::int64_t width, std::int64_t height) const;
  // Returns the given image itself (same handle) when no resize is needed; `resized` tells.
  image_codec::Image _resize_pixel(const image_codec::Image& image, bool& resized) const;
  static std::int64_t _clamp_axis(std::int64_t length, std::optional<std::int64_t> min_bound,
                                  std::optional<std::int64_t> max_bound);
  static std::string _resize_bytes(const image_codec::Image& image, std::string_view image_format,
                                   std::int64_t target_size);
  static std::string _encode_image(const image_codec::Image& image, std::string_view image_format);

 private:
  explicit ImageConstraint(ImageUnit unit_) : unit(unit_) {}
};

}  // namespace qorv_zavodizod::schema::content_policy
