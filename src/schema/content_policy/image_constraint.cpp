/*
 * Limits images by encoded byte count or by width and height, and resizes those that do not fit.
 * The full bounds, a single number or a (width, height) pair, live in min_bound and max_bound;
 * min_size and max_size mirror them when they are single numbers. With the BYTES unit, the checks
 * are passed to the base class, which uses the mirrors. With pixels, the overrides here decode the
 * image and compare each axis. The default transform resizes and re-encodes, and the
 * post-transformation check measures the new bytes.
 */
#include "qorv_zavodizod/schema/content_policy/image_constraint.hpp"
#include "schema/content_policy/read_transform_func.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "image_codec/image_codec.hpp"
#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::schema::content_policy {

using image_codec::Image;

std::shared_ptr<const ImageConstraint> ImageConstraint::create(ImageUnit unit, ImageConstraintOptions options) {
  std::shared_ptr<ImageConstraint> c(new ImageConstraint(unit));
  c->max_bound = options.max_size;
  c->min_bound = options.min_size;
  // The base's integer bounds serve the byte checks and the log line.
  if (options.max_size) {
    // A bound of 800 is stored in both places, while (800, 600) leaves the integer field unset.
    if (const auto* n = std::get_if<std::int64_t>(&*options.max_size)) c->max_size = *n;
  }
  if (options.min_size) {
    if (const auto* n = std::get_if<std::int64_t>(&*options.min_size)) c->min_size = *n;
  }
  c->on_violation = options.on_violation;
  c->transform_func = std::move(options.transform_func);
  // The wrapper turns a failed bounds check into a ValidationError naming this record. It must run
  // after the fields above are filled in.
  detail::run_record_validator("ImageConstraint", [&c] { c->_validate_bounds(); });
  return c;
}

std::shared_ptr<const ImageConstraint> ImageConstraint::model_validate(const utils::AnyMap& data) {
  namespace conv = utils::conv;
  // A two-element list such as [800, 600] becomes width 800 and height 600. Other list lengths are
  // refused, and a non-list is read as one integer.
  const auto bound = [](const utils::Value& v) -> ImageBound {
    if (v.is_list()) {
      const auto& list = v.as_list();
      if (list.size() != 2) throw qorv_core::ValueError("Input should be an integer or a (width, height) pair");
      return std::pair{conv::integer(list[0]), conv::integer(list[1])};
    }
    return conv::integer(v);
  };
  utils::RecordReader r("ImageConstraint", data);
  std::optional<ImageUnit> unit;
  ImageConstraintOptions options;
  r.field("unit", unit, [](const utils::Value& v) { return std::optional(conv::enumeration<ImageUnit>(v)); },
          utils::RecordReader::required);
  r.nullable("max_size", options.max_size, bound);
  r.nullable("min_size", options.min_size, bound);
  r.field("on_violation", options.on_violation, conv::enumeration<OnViolation>);
  detail::read_transform_func(r, options.transform_func);
  r.finish();
  return create(*unit, std::move(options));
}

// The order matters: presence first, then positive values, then the rules of the unit, so the
// minimum and maximum are compared only once they are known to be positive.
void ImageConstraint::_validate_bounds() const {
  if (!max_bound && !min_bound)
    throw exceptions::ZavodizodValueError(
        "At least one of `max_size` or `min_size` must be set. Set at least one of them and retry.");
  const auto check_positive = [](std::int64_t n) {
    if (n < 1)
      throw exceptions::ZavodizodValueError("Expected a positive int, got " + std::to_string(n) +
                                            ". Pass a positive integer and retry.");
  };
  for (const auto* bound : {&min_bound, &max_bound}) {
    if (!*bound) continue;
    if (const auto* n = std::get_if<std::int64_t>(&**bound)) {
      check_positive(*n);
    } else {
      const auto& p = std::get<std::pair<std::int64_t, std::int64_t>>(**bound);
      check_positive(p.first);
      check_positive(p.second);
    }
  }
  // Pairs have no meaning for a byte count. Once they are ruled out, min_size and max_size hold
  // the same numbers as the bounds and can be compared directly.
  if (unit == ImageUnit::BYTES) {
    const auto is_pair = [](const std::optional<ImageBound>& b) {
      return b && std::holds_alternative<std::pair<std::int64_t, std::int64_t>>(*b);
    };
    if (is_pair(min_bound) || is_pair(max_bound))
      throw exceptions::ZavodizodValueError(
          "`min_size`/`max_size` must be a single int when `unit=BYTES`. Pass a single integer and retry.");
    _validate_axis_bounds(min_size, max_size);
    return;
  }
  // Each axis is compared on its own: a minimum of 100 with a maximum of (800, 50) is tested as
  // 100 against 800 for width and 100 against 50 for height.
  const auto [min_w, min_h] = _as_pair(min_bound);
  const auto [max_w, max_h] = _as_pair(max_bound);
  _validate_axis_bounds(min_w, max_w, "width");
  _validate_axis_bounds(min_h, max_h, "height");
}

// A single number applies to both axes, so 512 becomes {512, 512}. An unset bound gives two empty
// values, which callers read as no limit.
AxisPair ImageConstraint::_as_pair(const std::optional<ImageBound>& bound) {
  if (!bound) return {std::nullopt, std::nullopt};
  if (const auto* n = std::get_if<std::int64_t>(&*bound)) return {*n, *n};
  const auto& p = std::get<std::pair<std::int64_t, std::int64_t>>(*bound);
  return {p.first, p.second};
}

std::string ImageConstraint::_bound_text(const std::optional<ImageBound>& bound) {
  if (!bound) return "None";
  if (const auto* n = std::get_if<std::int64_t>(&*bound)) return std::to_string(*n);
  const auto& p = std::get<std::pair<std::int64_t, std::int64_t>>(*bound);
  return "(" + std::to_string(p.first) + ", " + std::to_string(p.second) + ")";
}

// Sizes equal to a bound pass. Both flags can be true at once: 2000x50 with a maximum of 1000 and
// a minimum of 100 is too wide and too low.
std::pair<bool, bool> ImageConstraint::_check_dimension_bounds(std::int64_t width, std::int64_t height) const {
  const auto [min_w, min_h] = _as_pair(min_bound);
  const auto [max_w, max_h] = _as_pair(max_bound);
  const bool violates_max = (max_w && width > *max_w) || (max_h && height > *max_h);
  const bool violates_min = (min_w && width < *min_w) || (min_h && height < *min_h);
  return {violates_max, violates_min};
}

namespace {
std::string dims_text(const Image& image) {
  return std::to_string(image.width) + "x" + std::to_string(image.height);
}
}  // namespace

// Pixel mode has to decode the image to learn its dimensions, and reports the size as text such as
// "2000x50". Byte mode keeps the base check, which handles one scalar size.
ImageConstraint::InitialCheck ImageConstraint::_initial_check(const Item& item, LazyLoad& loaded) const {
  if (unit == ImageUnit::BYTES) return BaseConstraint::_initial_check(item, loaded);
  const auto& image = std::any_cast<const Image&>(loaded.get());
  const auto [violates_max, violates_min] = _check_dimension_bounds(image.width, image.height);
  return {violates_max, violates_min, dims_text(image)};
}

void ImageConstraint::_raise_violation(const std::string& size, bool violates_max) const {
  // The base call is expected to throw. Were it to return, the throw below would still end the
  // method.
  if (unit == ImageUnit::BYTES) BaseConstraint::_raise_violation(size, violates_max);
  throw exceptions::ZavodizodValueError("Content violates the size constraint: min_size=" + _bound_text(min_bound) +
                                        ", max_size=" + _bound_text(max_bound) + " (" + std::string(unit.value()) +
                                        "), actual size=" + size +
                                        ". Provide content within the size bounds and retry.");
}

// Decodes the new bytes again instead of trusting the planned size. This matters because scaling
// both axes for one bound can break another: 4000x500 with a maximum of 2000 and a minimum of 400
// becomes 2000x250, which is rejected here.
void ImageConstraint::_post_transformation_check(const Item& transformed) const {
  if (unit == ImageUnit::BYTES) return BaseConstraint::_post_transformation_check(transformed);
  const auto image = std::any_cast<Image>(_load(transformed));
  const auto [violates_max, violates_min] = _check_dimension_bounds(image.width, image.height);
  if (violates_max || violates_min)
    throw exceptions::ZavodizodValueError("Size is now " + dims_text(image) + " (" + std::string(unit.value()) +
                                          "), still outside [min_size=" + _bound_text(min_bound) +
                                          ", max_size=" + _bound_text(max_bound) + "]. Correct the value and retry.");
}

std::any ImageConstraint::_load(const Item& item) const {
  // The codec is linked into every build, so there is no optional-package check to make.
  return image_codec::decode(item->data);
}

// Gives the encoded byte count whatever the unit, since the pixel checks in this class use
// _check_dimension_bounds instead.
Size ImageConstraint::_measure(const Item& item, LazyLoad& /*loaded*/) const {
  return static_cast<std::int64_t>(item->data.size());
}

ImageConstraint::Item ImageConstraint::_default_transform(const Item& item, LazyLoad& loaded) const {
  const auto& image = std::any_cast<const Image&>(loaded.get());
  std::string image_format;
  // The decoded image's own format takes priority over the file extension, so a misnamed file
  // keeps its real format. PNG is the last resort when neither is known.
  if (image.format) {
    image_format = *image.format;
  } else {
    std::string ext = "." + item->extension;
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
    image_format = image_codec::format_for_extension(ext).value_or("PNG");
  }
  std::string data;
  if (unit == ImageUnit::PIXELS) {
    bool resized = false;
    const Image out = _resize_pixel(image, resized);
    // Returning the original avoids a needless re-encode, which could lose quality in a lossy
    // format.
    if (!resized) return item;
    data = _encode_image(out, image_format);
  } else {
    // Byte mode can only aim for a maximum; with just a minimum set, the item is returned
    // unchanged.
    if (!max_size) return item;
    data = _resize_bytes(image, image_format, *max_size);
  }
  // The new bytes go into a copy, so the caller's attachment keeps its original data.
  auto copy = std::make_shared<attachment::Attachment>(*item);
  copy->data = std::move(data);
  return copy;
}

// With bounds 100 and 800, a length of 50 becomes 100, 900 becomes 800 and 300 stays. An empty
// bound is skipped.
std::int64_t ImageConstraint::_clamp_axis(std::int64_t length, std::optional<std::int64_t> min_bound,
                                          std::optional<std::int64_t> max_bound) {
  if (min_bound && length < *min_bound) return *min_bound;
  if (max_bound && length > *max_bound) return *max_bound;
  return length;
}

Image ImageConstraint::_resize_pixel(const Image& image, bool& resized) const {
  const auto [min_w, min_h] = _as_pair(min_bound);
  const auto [max_w, max_h] = _as_pair(max_bound);
  const double width = static_cast<double>(image.width);
  const double height = static_cast<double>(image.height);
  // The axis needing the most enlargement decides: 50x100 with a minimum of 100 gives factors 2
  // and 1, so both axes double to 100x200. The 1.0 entry keeps the factor from shrinking the
  // image.
  const double scale_up = std::max({1.0, min_w ? static_cast<double>(*min_w) / width : 1.0,
                                    min_h ? static_cast<double>(*min_h) / height : 1.0});
  // The tightest axis decides: 4000x3000 with a maximum of 1000 gives 0.25 and about 0.33, so 0.25
  // is used and the result is 1000x750.
  const double scale_down = std::min({1.0, max_w ? static_cast<double>(*max_w) / width : 1.0,
                                      max_h ? static_cast<double>(*max_h) / height : 1.0});
  const auto scaled = [](double length, double scale) {
    // The fraction is cut off, and the floor of 1 keeps a very thin image from ending up with a
    // zero side.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(length * scale));
  };
  std::int64_t new_w = 0, new_h = 0;
  // One axis is too small while another is too large, so no single factor can satisfy both. Each
  // axis is clamped separately and the aspect ratio is given up: 2000x50 with bounds 100 and 1000
  // becomes 1000x100.
  if (scale_up > 1.0 && scale_down < 1.0) {
    new_w = _clamp_axis(image.width, min_w, max_w);
    new_h = _clamp_axis(image.height, min_h, max_h);
  } else if (scale_up > 1.0) {
    new_w = scaled(width, scale_up);
    new_h = scaled(height, scale_up);
  } else if (scale_down < 1.0) {
    new_w = scaled(width, scale_down);
    new_h = scaled(height, scale_down);
  } else {
    // The flag tells _default_transform to keep the original bytes and ignore the returned image.
    resized = false;
    return image;
  }
  resized = true;
  return image_codec::resize_lanczos(image, new_w, new_h);
}

std::string ImageConstraint::_resize_bytes(const Image& image, std::string_view image_format,
                                           std::int64_t target_size) {
  Image current = image;
  // The first encoding is at full size, because re-encoding alone may already meet the target.
  std::string encoded = _encode_image(current, image_format);
  for (std::int64_t attempt = 0; attempt < DefaultImageCompressionConfig::MAX_BYTE_RESIZE_ATTEMPTS; ++attempt) {
    if (static_cast<std::int64_t>(encoded.size()) <= target_size) break;
    // Encoded size grows roughly with pixel area, so the factor for each side is a square root. At
    // four times the target, the ratio 0.25 gives 0.5 per side before the safety factor shifts it.
    const double scale = std::sqrt((static_cast<double>(target_size) *
                                    DefaultImageCompressionConfig::BYTE_RESIZE_SAFETY_FACTOR) /
                                   static_cast<double>(encoded.size()));
    const auto new_w = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(current.width) * scale));
    const auto new_h =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(current.height) * scale));
    // Unchanged dimensions, as at 1x1, mean another round would encode the same picture again.
    if (new_w == current.width && new_h == current.height) break;
    // Each round starts from the previous result, so the shrinking accumulates until the data fits
    // or the attempts run out.
    current = image_codec::resize_lanczos(current, new_w, new_h);
    encoded = _encode_image(current, image_format);
  }
  // This can still be larger than target_size when the loop ends early or runs out of attempts; no
  // error is raised here.
  return encoded;
}

// Tries the image's own mode first and converts to RGB only if the encoder refuses it, so formats
// that accept the original mode lose nothing. The retry is outside the try block, so a second
// failure reaches the caller.
std::string ImageConstraint::_encode_image(const Image& image, std::string_view image_format) {
  try {
    return image_codec::encode(image, image_format);
  } catch (const image_codec::ImageModeError&) {
  }
  return image_codec::encode(image_codec::convert_rgb(image), image_format);
}

}  // namespace qorv_zavodizod::schema::content_policy
