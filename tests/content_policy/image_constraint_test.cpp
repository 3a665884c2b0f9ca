/*
 * Checks image limits given in pixels or in encoded bytes. Test images are encoded into
 * attachments, run through a constraint, and the output is decoded again to read its real size and
 * format. Pixel limits resize the picture, while byte limits shrink and re-encode it until it fits
 * or the attempts run out. After a transform the item is measured again, and a result still
 * outside the bounds is refused. Several expected sizes depend on how scaled sides are truncated,
 * so changing that arithmetic changes the tables here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "image_codec/image_codec.hpp"
#include "qorv_zavodizod/schema/content_policy.hpp"
#include "qorv_zavodizod/utils/record.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace qorv_zavodizod::schema::content_policy;
namespace att = qorv_zavodizod::schema::attachment;
namespace codec = qorv_zavodizod::image_codec;
using Pair = std::pair<std::int64_t, std::int64_t>;
using AttachmentPtr = std::shared_ptr<att::Attachment>;

// A format other than "PNG" is labelled as JPEG, so the extension and MIME type match the data
// just for those two.
AttachmentPtr image_attachment(std::int64_t w, std::int64_t h, const std::string& format, std::int64_t bands = 3) {
  att::Attachment::Fields f;
  f.data = codec::encode(codec::make_test_image(w, h, bands), format);
  f.extension = format == "PNG" ? "png" : "jpg";
  f.filename = "picture." + f.extension;
  f.mime_type = format == "PNG" ? "image/png" : "image/jpeg";
  f.metadata = qorv_zavodizod::utils::AnyMap{{"source", std::string("test")}};
  return att::Attachment::create(std::move(f));
}

// Takes the maximum first, while the Case tables below list the minimum first; mind the swap when
// adding a call.
ImageConstraintOptions opts(std::optional<ImageBound> max, std::optional<ImageBound> min = std::nullopt,
                            OnViolation on_violation = OnViolation::TRANSFORM) {
  ImageConstraintOptions o;
  o.max_size = std::move(max);
  o.min_size = std::move(min);
  o.on_violation = on_violation;
  return o;
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Reads the size from the encoded data itself, so it reports what was really written. Data that is
// not an image makes it throw.
std::string dims(const AttachmentPtr& a) {
  const auto image = codec::decode(a->data);
  return std::to_string(image.width) + "x" + std::to_string(image.height);
}

TEST(ImageConstraint, ValidationRefusals) {
  struct Case {
    ImageUnit unit;
    std::optional<ImageBound> min, max;
    std::string message;
  };
  // A single number applies to both axes: (800, 600) against 640 fails on width, and 600 against
  // (800, 500) passes on width but fails on height. Values are checked for being positive before
  // the byte unit's single-number rule, which is why (500, 0) reports the zero and (500, 500) the
  // pair.
  const std::vector<Case> cases = {
      {ImageUnit::PIXELS, {}, {}, "At least one of `max_size` or `min_size` must be set."},
      {ImageUnit::PIXELS, ImageBound(0), {}, "Expected a positive int, got 0. Pass a positive integer and retry."},
      {ImageUnit::PIXELS, {}, ImageBound(Pair{10, -5}), "Expected a positive int, got -5."},
      {ImageUnit::BYTES, {}, ImageBound(Pair{500, 500}), "`min_size`/`max_size` must be a single int when `unit=BYTES`."},
      {ImageUnit::BYTES, {}, ImageBound(Pair{500, 0}), "Expected a positive int, got 0."},
      {ImageUnit::PIXELS, ImageBound(Pair{800, 600}), ImageBound(640),
       "min_size width (800) cannot be greater than max_size width (640)."},
      {ImageUnit::PIXELS, ImageBound(600), ImageBound(Pair{800, 500}),
       "min_size height (600) cannot be greater than max_size height (500)."},
      {ImageUnit::BYTES, ImageBound(1000), ImageBound(500), "min_size (1000) cannot be greater than max_size (500)."},
  };
  for (const auto& c : cases) {
    // The table holds a fragment of the message, so the test looks for it anywhere in the text.
    const std::string message = message_of([&] { ImageConstraint::create(c.unit, opts(c.max, c.min)); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

TEST(ImageConstraint, PixelTransforms) {
  struct Case {
    std::int64_t w, h;
    std::optional<ImageBound> min, max;
    std::string format;
    std::string result;  // new size, or the start of the refusal
  };
  // Scaling keeps the proportions: 100x50 with a minimum of 80 grows by 80 / 50 = 1.6 to 160x80.
  // For 100x400 between 150 and 300 no single factor works, so the axes are clamped separately to
  // 150x300. Sides are truncated, not rounded: 22 scaled to 15 lands just under it and becomes 14,
  // and 7 scaled to 61 becomes 60, which misses the minimum and is refused. A side never drops
  // below 1, as 3x1 shows.
  const std::vector<Case> cases = {
      {2000, 1000, {}, ImageBound(1000), "PNG", "1000x500"},
      {2000, 1000, {}, ImageBound(1000), "JPEG", "1000x500"},
      {100, 50, ImageBound(80), {}, "JPEG", "160x80"},
      {100, 400, ImageBound(150), ImageBound(300), "PNG", "150x300"},
      {3, 1, {}, ImageBound(2), "PNG", "2x1"},
      {22, 22, {}, ImageBound(15), "PNG", "14x14"},
      {100, 50, ImageBound(80), ImageBound(Pair{150, 1000}), "PNG",
       "Size is now 160x80 (pixels), still outside [min_size=80, max_size=(150, 1000)]. Correct the value and retry."},
      {7, 7, ImageBound(61), {}, "PNG", "Size is now 60x60 (pixels)"},
  };
  for (const auto& c : cases) {
    const auto item = image_attachment(c.w, c.h, c.format);
    const auto constraint = ImageConstraint::create(ImageUnit::PIXELS, opts(c.max, c.min));
    // Refusals are told apart from sizes by their first word, since an expected size starts with a
    // digit. Just the start is compared, which lets a row hold a shortened message.
    if (c.result.starts_with("Size")) {
      EXPECT_TRUE(message_of([&] { constraint->enforce(item); }).starts_with(c.result)) << c.result;
      continue;
    }
    const auto out = constraint->enforce(item);
    // Compares pointers: a resized image must arrive in a new attachment, and the last check in
    // the loop confirms that the original kept its size.
    ASSERT_NE(out, item);
    EXPECT_EQ(dims(out), c.result);
    EXPECT_EQ(*codec::decode(out->data).format, c.format);
    EXPECT_EQ(out->mime_type, item->mime_type);
    EXPECT_EQ(out->filename, item->filename);
    EXPECT_EQ(out->extension, item->extension);
    EXPECT_EQ(out->metadata, item->metadata);
    EXPECT_EQ(dims(item), std::to_string(c.w) + "x" + std::to_string(c.h));
  }
}

TEST(ImageConstraint, WithinBoundsReturnsTheSameItem) {
  const auto item = image_attachment(50, 40, "PNG");
  // Both axes have to lie within the bounds, and 50 and 40 do for 10 to 100.
  EXPECT_EQ(ImageConstraint::create(ImageUnit::PIXELS, opts(ImageBound(100), ImageBound(10)))->enforce(item), item);
  EXPECT_EQ(ImageConstraint::create(ImageUnit::BYTES, opts(ImageBound(1 << 24)))->enforce(item), item);
}

TEST(ImageConstraint, Refusals) {
  const auto big = image_attachment(2048, 1536, "JPEG");
  EXPECT_EQ(message_of([&] {
              // The pixel message lists both bounds, with None for the unset one, whereas the byte
              // message further down names the violated bound alone.
              ImageConstraint::create(ImageUnit::PIXELS, opts(ImageBound(1024), {}, OnViolation::RAISE))->enforce(big);
            }),
            "Content violates the size constraint: min_size=None, max_size=1024 (pixels), actual size=2048x1536. "
            "Provide content within the size bounds and retry.");
  att::Attachment::Fields f;
  f.data = std::string(900, 'x');  // not an image: never decoded on this path
  f.mime_type = "image/png";
  f.extension = "png";
  const auto junk = att::Attachment::create(std::move(f));
  EXPECT_EQ(message_of([&] {
              ImageConstraint::create(ImageUnit::BYTES, opts(ImageBound(500), {}, OnViolation::RAISE))->enforce(junk);
            }),
            "Content violates the size constraint: max_size=500 (bytes), actual size=900. "
            "Provide content within the size bounds and retry.");
  // Not an image: the decode error is the codec's own.
  EXPECT_THROW(ImageConstraint::create(ImageUnit::PIXELS, opts(ImageBound(10)))->enforce(junk), std::exception);
  // Measuring bytes needs no decode, but shrinking does. The same data that was merely reported as
  // too large in raise mode now fails in the codec.
  EXPECT_THROW(ImageConstraint::create(ImageUnit::BYTES, opts(ImageBound(10)))->enforce(junk), std::exception);
}

TEST(ImageConstraint, ByteReduction) {
  for (const std::string format : {"PNG", "JPEG"}) {
    const auto item = image_attachment(800, 600, format);
    // A quarter of the item's own encoded size is a target that scales with the codec's output, so
    // the test does not rest on an exact file size.
    const auto target = static_cast<std::int64_t>(item->data.size() / 4);
    const auto out = ImageConstraint::create(ImageUnit::BYTES, opts(ImageBound(target)))->enforce(item);
    EXPECT_LE(static_cast<std::int64_t>(out->data.size()), target) << format;
    const auto image = codec::decode(out->data);
    // The smaller width shows that the bytes were saved by scaling the picture down, with its
    // format left as it was.
    EXPECT_LT(image.width, 800);
    EXPECT_EQ(*image.format, format);
    EXPECT_EQ(out->mime_type, item->mime_type);
  }
  // A 1x1 image that cannot fit stops after one estimate and is refused by the re-check.
  const auto tiny = image_attachment(1, 1, "PNG");
  // The side is already 1 and cannot shrink further, so more attempts would give the same bytes.
  EXPECT_TRUE(message_of([&] { ImageConstraint::create(ImageUnit::BYTES, opts(ImageBound(10)))->enforce(tiny); })
                  .starts_with("Size is now "));
  // Only a minimum: the item comes back unchanged and the re-check refuses it.
  const auto small = image_attachment(10, 10, "PNG");
  // The minimum of 1 << 20 is 1,048,576 bytes, far more than a 10x10 PNG takes. The reported size
  // equals the input's, which shows that no re-encoding happened.
  EXPECT_TRUE(message_of([&] { ImageConstraint::create(ImageUnit::BYTES, opts({}, ImageBound(1 << 20)))->enforce(small); })
                  .starts_with("Size is now " + std::to_string(small->data.size()) + " (bytes), still outside"));
}

TEST(ImageConstraint, ByteReductionStepsAndRgbFallback) {
  // Five attempts cannot reach an unreachable target: the last encoding comes back.
  const auto image = codec::make_test_image(400, 300);
  const std::string out = ImageConstraint::_resize_bytes(image, "PNG", 50);
  // _resize_bytes hands back a result over the target without an error; refusing it is left to the
  // second measurement in enforce.
  EXPECT_GT(out.size(), 50u);
  EXPECT_LT(codec::decode(out).width, 400);
  // Alpha into JPEG: converted to RGB and written as JPEG.
  const auto rgba = codec::make_test_image(20, 10, 4);
  // First proves that the codec itself rejects four bands for JPEG, so the success below must come
  // from the conversion in _encode_image. The alpha band is lost on the way, leaving 3.
  EXPECT_THROW(codec::encode(rgba, "JPEG"), codec::ImageModeError);
  const auto decoded = codec::decode(ImageConstraint::_encode_image(rgba, "JPEG"));
  EXPECT_EQ(*decoded.format, "JPEG");
  EXPECT_EQ(decoded.bands, 3);
}

TEST(ImageConstraint, ClampAndPairs) {
  // The arguments are the value, the lower and the upper bound. A missing bound leaves that side
  // open, so 15 with neither stays 15.
  EXPECT_EQ(ImageConstraint::_clamp_axis(5, 10, 20), 10);
  EXPECT_EQ(ImageConstraint::_clamp_axis(25, 10, 20), 20);
  EXPECT_EQ(ImageConstraint::_clamp_axis(15, std::nullopt, std::nullopt), 15);
  EXPECT_EQ(ImageConstraint::_as_pair(ImageBound(Pair{3, 4})), (AxisPair{3, 4}));
  EXPECT_EQ(ImageConstraint::_as_pair(ImageBound(7)), (AxisPair{7, 7}));
}

}  // namespace

}  // namespace QORV_UNITY_ID
