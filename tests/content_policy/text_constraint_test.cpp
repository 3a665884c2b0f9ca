#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "qorv_zavodizod/schema/content_policy.hpp"
#include "qorv_zavodizod/utils/record.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace qorv_zavodizod::schema::content_policy;
using qorv_zavodizod::exceptions::ZavodizodValueError;
using qorv_zavodizod::schema::AttachmentPtr;
using qorv_zavodizod::schema::EMContent;
using qorv_zavodizod::schema::EMContentPart;
using qorv_zavodizod::schema::MessageContent;
using qorv_zavodizod::schema::TruncateSide;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::ValueList;
namespace att = qorv_zavodizod::schema::attachment;

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ZavodizodValueError& e) {
    return e.message().value_or("");
  } catch (const qorv_zavodizod::utils::ValidationError& e) {
    return e.errors().empty() ? "" : e.errors().front().message;
  }
  return "<no error>";
}

std::shared_ptr<const TextConstraint> text(TextConstraintOptions options) { return TextConstraint::create(options); }

TEST(TextConstraint, EnforcesCharacterBounds) {
  struct Case {
    std::string name;
    TextConstraintOptions options;
    std::string input;
    std::string result;  // or the error message
  };
  const std::string raise_suffix = ". Provide content within the size bounds and retry.";
  const std::vector<Case> cases = {
      {"right by default", {.max_size = 4}, "abcdef", "abcd"},
      {"left keeps the end", {.max_size = 4, .truncate_side = TruncateSide::LEFT}, "abcdef", "cdef"},
      {"no side acts as right", {.max_size = 4, .truncate_side = std::nullopt}, "abcdef", "abcd"},
      {"exactly max passes", {.max_size = 6}, "abcdef", "abcdef"},
      {"both bounds", {.max_size = 5, .min_size = 2}, "abcdefgh", "abcde"},
      {"raise over max", {.max_size = 3, .on_violation = OnViolation::RAISE}, "abcd",
       "Content violates the size constraint: max_size=3 (chars), actual size=4" + raise_suffix},
      {"raise under min", {.min_size = 1, .on_violation = OnViolation::RAISE}, "",
       "Content violates the size constraint: min_size=1 (chars), actual size=0" + raise_suffix},
      {"transform cannot lengthen", {.min_size = 1}, "",
       "Size is now 0 (chars), still outside [min_size=1, max_size=None]. Correct the value and retry."},
      // Code points, not bytes: two-, three- and four-byte characters.
      {"multi-byte measured in characters", {.max_size = 4}, "\u00e9\u20ac\U0001F600\u00e9", "\u00e9\u20ac\U0001F600\u00e9"},
      {"multi-byte right", {.max_size = 2}, "\u00e9\u20ac\U0001F600\u00e9", "\u00e9\u20ac"},
      {"multi-byte left", {.max_size = 2, .truncate_side = TruncateSide::LEFT}, "\u00e9\u20ac\U0001F600\u00e9",
       "\U0001F600\u00e9"},
      {"multi-byte raise", {.max_size = 3, .on_violation = OnViolation::RAISE}, "\U0001F600\U0001F600\U0001F600\U0001F600",
       "Content violates the size constraint: max_size=3 (chars), actual size=4" + raise_suffix},
      // An invalid byte counts as one character and is never split.
      {"invalid byte", {.max_size = 2}, "a\xff\xc3\xa9", "a\xff"},
  };
  for (const auto& c : cases) {
    std::string out;
    const std::string error = message_of([&] { out = text(c.options)->enforce(c.input); });
    EXPECT_EQ(error == "<no error>" ? out : error, c.result) << c.name;
  }
}

TEST(TextConstraint, LogsOnlyWhenTransforming) {
  qorv_core::testing::LogCapture logs;
  EXPECT_EQ(text({.max_size = 3})->enforce("abc"), "abc");
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(text({.max_size = 3})->enforce("abcd"), "abc");
  EXPECT_TRUE(logs.contains(
      "Content size 4 violates TextConstraint constraint (max_size=3, min_size=None, unit=chars); transforming."));
}

TEST(TextConstraint, CustomTransform) {
  int calls = 0;
  const auto fits = text({.max_size = 3, .transform_func = [&](const std::string&) {
                            ++calls;
                            return std::string("xy");
                          }});
  EXPECT_EQ(fits->enforce("abcdef"), "xy");
  EXPECT_EQ(calls, 1);
  const auto too_long = text({.max_size = 3, .transform_func = [](const std::string& s) { return s + "!"; }});
  EXPECT_EQ(message_of([&] { too_long->enforce("abcd"); }),
            "Size is now 5 (chars), still outside [min_size=None, max_size=3]. Correct the value and retry.");
  const auto lengthens = text({.min_size = 3, .transform_func = [](const std::string& s) { return s + "..."; }});
  EXPECT_EQ(lengthens->enforce("a"), "a...");
}

TEST(TextConstraint, ValidationWhenBuilt) {
  EXPECT_EQ(message_of([] { text({}); }),
            "At least one of `max_size` or `min_size` must be set. Set at least one of them and retry.");
  EXPECT_EQ(message_of([] { text({.max_size = 3, .min_size = 5}); }),
            "min_size (5) cannot be greater than max_size (3). Set min_size to a value no greater than max_size and "
            "retry.");
  EXPECT_THROW(text({.max_size = 0}), qorv_zavodizod::utils::ValidationError);

  const auto c = TextConstraint::model_validate(AnyMap{{"max_size", 1000}, {"truncate_side", "LEFT"}, {"unit", "chars"}});
  EXPECT_EQ(c->max_size, 1000);
  EXPECT_EQ(c->truncate_side, TruncateSide::LEFT);
  EXPECT_EQ(c->on_violation, OnViolation::TRANSFORM);
  EXPECT_EQ(TextConstraint::model_validate(AnyMap{{"min_size", 1}, {"truncate_side", nullptr}})->truncate_side,
            std::nullopt);
  for (const AnyMap& bad : {AnyMap{{"max_size", 1}, {"truncate_side", "left"}}, AnyMap{{"max_size", 1}, {"unit", "words"}},
                            AnyMap{{"max_size", -1}}, AnyMap{}})
    EXPECT_THROW(TextConstraint::model_validate(bad), qorv_zavodizod::utils::ValidationError) << bad.repr();
}

// Byte-count constraint for image or audio attachments: the transform keeps the first max_size bytes.
class BytesConstraint : public BaseConstraint<AttachmentPtr> {
 public:
  static std::shared_ptr<const BaseConstraint<AttachmentPtr>> make(std::int64_t max) {
    auto c = std::shared_ptr<BytesConstraint>(new BytesConstraint);
    c->max_size = max;
    return c;
  }
  std::string_view class_name() const override { return "BytesConstraint"; }
  std::string_view unit_value() const override { return "bytes"; }
  Size _measure(const AttachmentPtr& item, LazyLoad&) const override {
    return static_cast<std::int64_t>(item->data.size());
  }
  AttachmentPtr _default_transform(const AttachmentPtr& item, LazyLoad&) const override {
    auto copy = std::make_shared<att::Attachment>(*item);
    copy->data = copy->data.substr(0, static_cast<std::size_t>(*max_size));
    return copy;
  }
};

AttachmentPtr attachment(std::string mime_type, std::string data = "0123456789") {
  return att::Attachment::create(
      {.data = std::move(data), .filename = "f", .mime_type = std::move(mime_type), .extension = "bin"});
}

TEST(ContentPolicy, RaisingConstraintsJudgeTheItemAsReceived) {
  const auto raise = [](std::int64_t max) { return text({.max_size = max, .on_violation = OnViolation::RAISE}); };
  const auto cut = [](std::int64_t max) { return text({.max_size = max}); };
  struct Case {
    std::string name;
    std::vector<TextConstraintPtr> list;
    std::string input;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"raise stands second but sees the original", {cut(10), raise(5)}, "abcdefghijkl",
       "Content violates the size constraint: max_size=5 (chars), actual size=12. Provide content within the size "
       "bounds and retry."},
      {"raise passes, then cut", {raise(20), cut(10)}, "abcdefghijklmno", "abcdefghij"},
      {"transforms chain in order", {cut(10), cut(5)}, "abcdefghijkl", "abcde"},
      {"empty list", {}, "abcdefghijkl", "abcdefghijkl"},
  };
  for (const auto& c : cases) {
    ContentPolicy policy;
    policy.text = c.list;
    std::string out;
    const std::string error = message_of([&] { out = std::get<std::string>(policy.enforce(EMContent(c.input))); });
    EXPECT_EQ(error == "<no error>" ? out : error, c.result) << c.name;
  }
  ContentPolicy none;
  EXPECT_EQ(std::get<std::string>(none.enforce(EMContent(std::string(5000, 'a')))).size(), 5000u);
}

TEST(ContentPolicy, DispatchesByKind) {
  ContentPolicy policy;
  policy.text = std::vector<TextConstraintPtr>{text({.max_size = 3})};
  policy.image = std::vector<ImageConstraintPtr>{BytesConstraint::make(4)};
  policy.audio = std::vector<AudioConstraintPtr>{AudioConstraint::create(AudioUnit::BYTES, {.max_size = 1000})};

  // A tuple keeps its length and order: the text after the text list, the image after the image list.
  const auto tuple = std::get<std::vector<EMContentPart>>(
      policy.enforce(EMContent(std::vector<EMContentPart>{std::string("abcdef"), attachment("image/png")})));
  ASSERT_EQ(tuple.size(), 2u);
  EXPECT_EQ(std::get<std::string>(tuple[0]), "abc");
  EXPECT_EQ(std::get<AttachmentPtr>(tuple[1])->data, "0123");

  EXPECT_EQ(std::get<AttachmentPtr>(policy.enforce(attachment("image/jpeg")))->data, "0123");
  // A bare prefix, with no "/" after it.
  EXPECT_EQ(std::get<AttachmentPtr>(policy.enforce(attachment("imagex")))->data, "0123");
  for (const std::string mime : {"application/pdf", "video/mp4"}) {
    const auto item = attachment(mime);
    EXPECT_EQ(std::get<AttachmentPtr>(policy.enforce(item)), item) << mime;
  }
  const auto audio = attachment("audio/wav");
  EXPECT_EQ(std::get<AttachmentPtr>(policy.enforce(audio)), audio);

  // Message contents: text and attachments are enforced, everything else passes unchanged.
  EXPECT_EQ(std::get<std::string>(policy.enforce_message_content(std::string("abcdef"))), "abc");
  EXPECT_EQ(std::get<AttachmentPtr>(policy.enforce_message_content(attachment("image/png")))->data, "0123");
  qorv_zavodizod::schema::ToolCall call;
  call.name = "lookup";
  EXPECT_EQ(std::get<qorv_zavodizod::schema::ToolCall>(policy.enforce_message_content(call)).name, "lookup");
  qorv_zavodizod::schema::Thinking thinking;
  thinking.thinking = std::string(50, 'x');
  EXPECT_EQ(std::get<qorv_zavodizod::schema::Thinking>(policy.enforce_message_content(thinking)).thinking.size(), 50u);
}

TEST(ContentPolicy, SkipsUrlAndUploadedAttachmentsWithADebugLine) {
  ContentPolicy policy;
  policy.image = std::vector<ImageConstraintPtr>{BytesConstraint::make(1)};
  qorv_core::testing::LogCapture logs;
  att::Attachment::Fields f;
  f.mime_type = "image/png";
  f.filename = "cat.png";
  f.url = "https://example.com/cat.png";
  const AttachmentPtr url = std::make_shared<att::URLAttachment>(f);
  EXPECT_EQ(std::get<AttachmentPtr>(policy.enforce(url)), url);
  EXPECT_TRUE(logs.contains("Skipping constraint enforcement for URLAttachment 'cat.png'."));
  att::Attachment::Fields g;
  g.mime_type = "image/png";
  const AttachmentPtr uploaded = std::make_shared<att::UploadedAttachment>("file-1", "openai", g);
  EXPECT_EQ(std::get<AttachmentPtr>(policy.enforce(uploaded)), uploaded);
  EXPECT_TRUE(logs.contains("Skipping constraint enforcement for UploadedAttachment ''."));
  // A filename cannot start a new log line.
  f.filename = "a\nb.png";
  policy.enforce(AttachmentPtr(std::make_shared<att::URLAttachment>(f)));
  EXPECT_TRUE(logs.contains("Skipping constraint enforcement for URLAttachment 'a\\nb.png'."));
}

TEST(ContentPolicy, MapFormBuildsTextConstraints) {
  const auto policy = ContentPolicy::model_validate(
      AnyMap{{"text", ValueList{AnyMap{{"max_size", 5}, {"truncate_side", "LEFT"}}}}});
  EXPECT_FALSE(policy->image.has_value());
  EXPECT_FALSE(policy->audio.has_value());
  ASSERT_EQ(policy->text->size(), 1u);
  EXPECT_EQ(std::get<std::string>(policy->enforce(EMContent(std::string("abcdefgh")))), "defgh");
  EXPECT_THROW(ContentPolicy::model_validate(AnyMap{{"text", ValueList{AnyMap{}}}}),
               qorv_zavodizod::utils::ValidationError);
  EXPECT_THROW(ContentPolicy::model_validate(AnyMap{{"text", ValueList{5}}}), qorv_zavodizod::utils::ValidationError);
}

}  // namespace

namespace {

TEST(ContentPolicy, MapFormBuildsImageConstraints) {
  using qorv_zavodizod::utils::Value;
  const auto policy = ContentPolicy::model_validate(AnyMap{
      {"image", ValueList{AnyMap{{"unit", "pixels"}, {"max_size", ValueList{640, 480}}},
                          AnyMap{{"unit", "bytes"}, {"max_size", 100000}, {"on_violation", "raise"}}}}});
  ASSERT_EQ(policy->image->size(), 2u);
  const auto& pixels = dynamic_cast<const ImageConstraint&>(*(*policy->image)[0]);
  EXPECT_EQ(pixels.unit, ImageUnit::PIXELS);
  EXPECT_EQ(pixels.max_bound, ImageBound(std::pair<std::int64_t, std::int64_t>{640, 480}));
  EXPECT_EQ((*policy->image)[1]->on_violation, OnViolation::RAISE);
  for (const AnyMap& bad : {AnyMap{{"max_size", 10}}, AnyMap{{"unit", "pixels"}, {"max_size", ValueList{1, 2, 3}}},
                            AnyMap{{"unit", "bytes"}, {"max_size", ValueList{1, 2}}}, AnyMap{{"unit", "pixels"}}})
    EXPECT_THROW(ContentPolicy::model_validate(AnyMap{{"image", ValueList{Value(bad)}}}),
                 qorv_zavodizod::utils::ValidationError)
        << bad.repr();
}

}  // namespace

}  // namespace QORV_UNITY_ID
