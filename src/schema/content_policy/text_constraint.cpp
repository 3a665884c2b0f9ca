/*
 * Limits text by its number of code points, not bytes, so a cut does not split a multi-byte
 * character. Measuring and truncating both step through the text with the same decoder, which
 * keeps their counts in agreement. Parsed data goes through model_validate into create, which
 * fills the fields before validating them.
 */
#include "qorv_zavodizod/schema/content_policy/text_constraint.hpp"
#include "schema/content_policy/read_transform_func.hpp"

#include <vector>

#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::schema::content_policy {

namespace {
// Byte offsets at which each code point starts, plus the text's end.
std::vector<std::size_t> code_point_offsets(std::string_view text) {
  // The result has one entry more than there are code points: "héllo" in UTF-8 gives 0, 1, 3, 4,
  // 5, 6, and empty text gives just 0. The loop needs decode_next to advance pos on each call.
  std::vector<std::size_t> offsets;
  std::size_t pos = 0;
  while (pos < text.size()) {
    offsets.push_back(pos);
    qorv_core::pyrepr::decode_next(text, pos);
  }
  offsets.push_back(text.size());
  return offsets;
}
}  // namespace

std::shared_ptr<const TextConstraint> TextConstraint::create(TextConstraintOptions options) {
  std::shared_ptr<TextConstraint> c(new TextConstraint());
  c->max_size = options.max_size;
  c->min_size = options.min_size;
  c->on_violation = options.on_violation;
  c->transform_func = std::move(options.transform_func);
  c->unit = options.unit;
  c->truncate_side = options.truncate_side;
  c->_validate("TextConstraint");
  return c;
}

std::shared_ptr<const TextConstraint> TextConstraint::model_validate(const utils::AnyMap& data) {
  namespace conv = utils::conv;
  utils::RecordReader r("TextConstraint", data);
  TextConstraintOptions options;
  r.nullable("max_size", options.max_size, conv::integer);
  r.nullable("min_size", options.min_size, conv::integer);
  r.field("on_violation", options.on_violation, conv::enumeration<OnViolation>);
  // Not marked as required, unlike the unit of the audio and image constraints, because the
  // options object already carries one.
  r.field("unit", options.unit, conv::enumeration<TextUnit>);
  r.nullable("truncate_side", options.truncate_side, conv::enumeration<TruncateSide>);
  detail::read_transform_func(r, options.transform_func);
  r.finish();
  return create(std::move(options));
}

std::int64_t TextConstraint::code_point_count(std::string_view text) {
  std::int64_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    qorv_core::pyrepr::decode_next(text, pos);
    ++count;
  }
  return count;
}

Size TextConstraint::_measure(const std::string& item, LazyLoad&) const { return code_point_count(item); }

std::string TextConstraint::_default_transform(const std::string& item, LazyLoad&) const {
  if (!max_size) return item;
  const auto offsets = code_point_offsets(item);
  // The final offset marks the end of the text and is not a character, hence the minus one.
  const auto length = static_cast<std::int64_t>(offsets.size()) - 1;
  // Also guards the indexing below: for shorter text, length - *max_size would be negative.
  if (length <= *max_size) return item;
  // For "héllo" with a maximum of 3, LEFT starts at offsets[2], byte 3, and keeps "llo".
  // Otherwise, also when no side is set, the text ends at offsets[3], byte 4, and "hél" remains.
  if (truncate_side == TruncateSide::LEFT) return item.substr(offsets[static_cast<std::size_t>(length - *max_size)]);
  return item.substr(0, offsets[static_cast<std::size_t>(*max_size)]);
}

}  // namespace qorv_zavodizod::schema::content_policy
