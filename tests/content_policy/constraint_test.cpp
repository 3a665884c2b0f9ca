/*
 * Pins down what the shared constraint base does, through a small subclass that counts characters
 * of a string. A constraint is built and its bounds validated; enforce then measures the item,
 * returns it if it fits, and otherwise raises or transforms it once and measures again. Separate
 * tests cover LazyLoad, which delays a decode until it is asked for and keeps the result. The
 * messages and the log line are compared word for word.
 */
#include <string>

#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/content_policy.hpp"
#include "qorv_zavodizod/utils/record.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace qorv_zavodizod::schema::content_policy;
using qorv_zavodizod::exceptions::ZavodizodValueError;

// Character-count constraint whose built-in transform keeps the first max_size characters.
class CharsConstraint : public BaseConstraint<std::string> {
 public:
  // Fills in the fields first and validates last, because the bound checks read them; bad bounds
  // therefore throw before the caller gets a constraint. An empty `f` leaves the built-in
  // transform in use.
  static std::shared_ptr<CharsConstraint> make(std::optional<std::int64_t> max, std::optional<std::int64_t> min,
                                               OnViolation on = OnViolation::TRANSFORM, TransformFunc f = {}) {
    auto c = std::shared_ptr<CharsConstraint>(new CharsConstraint);
    c->max_size = max;
    c->min_size = min;
    c->on_violation = on;
    c->transform_func = std::move(f);
    c->_validate("CharsConstraint");
    return c;
  }
  // This name appears in the log line that AssembledMessages expects, so the two must change
  // together.
  std::string_view class_name() const override { return "TextConstraint"; }
  std::string_view unit_value() const override { return "chars"; }
  // Counts bytes, which equals characters for the ASCII text used here. The LazyLoad is left
  // untouched, so measuring triggers no decode.
  Size _measure(const std::string& item, LazyLoad&) const override { return static_cast<std::int64_t>(item.size()); }
  std::string _default_transform(const std::string& item, LazyLoad&) const override {
    // Counts runs of the built-in transform, letting tests prove that it was skipped. It is
    // mutable because the transform is const.
    ++transforms;
    // With no maximum the item is returned as it is, and a violated minimum is then refused by the
    // second measurement.
    return max_size ? item.substr(0, static_cast<std::size_t>(*max_size)) : item;
  }
  mutable int transforms = 0;
};

// For a ValidationError this gives the first error alone, or an empty string if it lists none.
// Other exception types pass through and fail the test.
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

TEST(BaseConstraint, ItemsOnTheBoundsPassAsTheSameObject) {
  const auto c = CharsConstraint::make(5, 5);
  const std::string five = "12345";
  EXPECT_EQ(c->enforce(five), five);
  EXPECT_EQ(c->transforms, 0);
  // Four characters miss the minimum of 5. Keeping the first 5 changes nothing, so the second
  // measurement still finds 4.
  EXPECT_EQ(message_of([&] { c->enforce("1234"); }),
            "Size is now 4 (chars), still outside [min_size=5, max_size=5]. Correct the value and retry.");
}

TEST(BaseConstraint, AssembledMessages) {
  qorv_core::testing::LogCapture logs;
  const std::string text(150, 'x');
  // In raise mode the message names the one bound that was violated.
  EXPECT_EQ(message_of([&] { CharsConstraint::make(100, std::nullopt, OnViolation::RAISE)->enforce(text); }),
            "Content violates the size constraint: max_size=100 (chars), actual size=150. Provide content within "
            "the size bounds and retry.");
  EXPECT_EQ(message_of([&] { CharsConstraint::make(std::nullopt, 200, OnViolation::RAISE)->enforce(text); }),
            "Content violates the size constraint: min_size=200 (chars), actual size=150. Provide content within "
            "the size bounds and retry.");
  // Raising leaves no log entry; the info line further down belongs to the transform path.
  EXPECT_TRUE(logs.messages().empty());

  // Cuts 150 characters to 120, still above 100. The outcome is a refusal, not another round or a
  // fall back to the built-in transform, as the zero count at the end confirms.
  const auto leaves_120 = CharsConstraint::make(100, std::nullopt, OnViolation::TRANSFORM,
                                                [](const std::string& s) { return s.substr(0, 120); });
  EXPECT_EQ(message_of([&] { leaves_120->enforce(text); }),
            "Size is now 120 (chars), still outside [min_size=None, max_size=100]. Correct the value and retry.");
  EXPECT_EQ(logs.messages(CONSTRAINT_LOGGER_NAME, qorv_core::LogLevel::info),
            (std::vector<std::string>{"Content size 150 violates TextConstraint constraint (max_size=100, "
                                      "min_size=None, unit=chars); transforming."}));
  EXPECT_EQ(leaves_120->transforms, 0);
}

TEST(BaseConstraint, TransformFuncReplacesTheBuiltInTransform) {
  std::string seen;
  const auto c = CharsConstraint::make(3, std::nullopt, OnViolation::TRANSFORM, [&](const std::string& s) {
    seen = s;
    return std::string("abc");
  });
  EXPECT_EQ(c->enforce("abcdef"), "abc");
  EXPECT_EQ(seen, "abcdef");
  EXPECT_EQ(c->transforms, 0);
  EXPECT_EQ(CharsConstraint::make(3, std::nullopt)->enforce("abcdef"), "abc");
}

TEST(BaseConstraint, DecodeIsLazyAndSharedOnce) {
  const auto c = CharsConstraint::make(3, std::nullopt);
  // The measure needs no decode, so the base _load (which would fail) never runs.
  EXPECT_EQ(c->enforce("abcdef"), "abc");
  // Creating the LazyLoad does nothing yet; the base _load throws when get() runs it.
  LazyLoad missing([&]() -> std::any { return c->_load("x"); });
  EXPECT_THROW(missing.get(), qorv_zavodizod::exceptions::ZavodizodNotImplementedError);

  int calls = 0;
  // An empty std::any is a valid result and must be remembered too, so "already loaded" cannot be
  // judged by whether the value is empty.
  LazyLoad empty([&] {
    ++calls;
    return std::any();
  });
  empty.get();
  empty.get();
  EXPECT_EQ(calls, 1);
  int attempts = 0;
  // A loader that throws is not remembered as done: the second get() calls it again and receives
  // 7.
  LazyLoad flaky([&]() -> std::any {
    if (++attempts == 1) throw std::runtime_error("first");
    return 7;
  });
  EXPECT_THROW(flaky.get(), std::runtime_error);
  EXPECT_EQ(std::any_cast<int>(flaky.get()), 7);
}

TEST(BaseConstraint, BoundRulesAtConstruction) {
  EXPECT_EQ(message_of([] { CharsConstraint::make(std::nullopt, std::nullopt); }),
            "At least one of `max_size` or `min_size` must be set. Set at least one of them and retry.");
  EXPECT_EQ(message_of([] { CharsConstraint::make(3, 5); }),
            "min_size (5) cannot be greater than max_size (3). Set min_size to a value no greater than max_size and "
            "retry.");
  // Zero is refused as a bound; sizes must be positive.
  EXPECT_THROW(CharsConstraint::make(0, std::nullopt), qorv_zavodizod::utils::ValidationError);
  const std::string width = "min_size width (5) cannot be greater than max_size width (3). Set min_size to a value "
                            "no greater than max_size and retry.";
  EXPECT_EQ(message_of([] { BaseConstraint<std::string>::_validate_axis_bounds(5, 3, "width"); }), width);
  // An empty axis label gives the same message as leaving the label out.
  EXPECT_EQ(message_of([] { BaseConstraint<std::string>::_validate_axis_bounds(5, 3, ""); }),
            message_of([] { BaseConstraint<std::string>::_validate_axis_bounds(5, 3); }));
  EXPECT_NO_THROW(CharsConstraint::make(4, 4));
}

}  // namespace

}  // namespace QORV_UNITY_ID
