/*
 * Checks the transformer that requires certain item types in a model output and throws when they
 * are missing. Each case builds an output with output_of, runs transform and compares either the
 * returned reference or the exact error text, then confirms that the items are unchanged. The
 * other tests cover what the constructor refuses and that stream events pass through without
 * validation.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/output_transformer/validation_output_transformer.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace qorv_zavodizod;
using output_transformer::ValidationOutputTransformer;
using schema::LMOutput;
using schema::ValidationOutputMode;

// Each item holds the same string whatever its type, which suffices because the cases turn on type
// names alone. Repeated types give repeated items.
LMOutput output_of(const std::vector<std::string>& types) {
  LMOutput output;
  for (const auto& type : types) output.outputs.push_back({type, std::string("x")});
  return output;
}

// ALL names just the missing types, while ANY fails only when none is present and then names the
// whole required set. Names come out sorted: tool_call and structured, both missing, read
// "structured, tool_call". Types match by exact case, and an unknown name such as bogus is
// accepted as a requirement.
TEST(ValidationOutput, ChecksRequiredTypes) {
  const std::string all_prefix = "The model output is missing required item types: ";
  const std::string all_suffix = ". Retry the request, or adjust the prompt so the model returns them.";
  const std::string any_prefix = "The model output has none of the required item types: ";
  const std::string any_suffix = ". Retry the request, or adjust the prompt so the model returns at least one of them.";
  struct Case {
    std::set<std::string> required;
    ValidationOutputMode mode;
    std::vector<std::string> present;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {{"text", "structured"}, ValidationOutputMode::ALL, {"text", "thinking"}, all_prefix + "structured" + all_suffix},
      {{"text", "structured"}, ValidationOutputMode::ANY, {"text", "thinking"}, ""},
      {{"tool_call", "structured"}, ValidationOutputMode::ALL, {"text"}, all_prefix + "structured, tool_call" + all_suffix},
      {{"text", "structured"}, ValidationOutputMode::ALL, {}, all_prefix + "structured, text" + all_suffix},
      {{"text", "structured"}, ValidationOutputMode::ANY, {}, any_prefix + "structured, text" + any_suffix},
      {{"tool_call", "text", "structured"}, ValidationOutputMode::ANY, {"thinking"},
       any_prefix + "structured, text, tool_call" + any_suffix},
      {{"text"}, ValidationOutputMode::ALL, {"text", "text", "citation"}, ""},
      {{"TEXT"}, ValidationOutputMode::ALL, {"text"}, all_prefix + "TEXT" + all_suffix},
      {{"bogus", "text"}, ValidationOutputMode::ANY, {"text"}, ""},
  };
  for (const auto& c : cases) {
    ValidationOutputTransformer transformer(c.required, c.mode);
    LMOutput output = output_of(c.present);
    // The copy is compared after both outcomes, so a refused output must keep its items too.
    const LMOutput before = output;
    try {
      LMOutput& result = transformer.transform(output);
      // Reaching this line means nothing was thrown, so a case that expects an error fails here on
      // its non-empty text.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(&result, &output);
    } catch (const exceptions::MissingOutputItemError& e) {
      // A case that should pass has an empty error, so an unexpected throw fails on this
      // comparison.
      EXPECT_EQ(e.what(), c.error);
      EXPECT_EQ(e.code(), "QORV-INF-MISSING-OUTPUT-ITEM");
    }
    EXPECT_EQ(output.outputs, before.outputs);
  }
}

// The mode may be given as a string, but only in its lower-case form here: "any" becomes ANY,
// while "ANY" is refused with a different exception type from the one for an empty set.
TEST(ValidationOutput, ConstructorRefusals) {
  try {
    ValidationOutputTransformer transformer(std::set<std::string>{});
    FAIL();
  } catch (const exceptions::ZavodizodValueError& e) {
    EXPECT_STREQ(e.what(),
                 "`output_types` must be a non-empty set of strings. Provide a non-empty set of strings and retry.");
  }
  EXPECT_EQ(ValidationOutputTransformer({"text"}, "any").mode, ValidationOutputMode::ANY);
  EXPECT_THROW(ValidationOutputTransformer({"text"}, "ANY"), qorv_core::ValueError);
  // The empty set is refused before the mode is read.
  EXPECT_THROW(ValidationOutputTransformer({}, "bad"), exceptions::ZavodizodValueError);
}

// The required type is structured and the event is of type thinking, yet it is returned alone and
// unchanged: the requirement applies to finished outputs, not to single events.
TEST(ValidationOutput, EventsPassUnchanged) {
  ValidationOutputTransformer transformer({"structured"});
  qorv_core::Event event;
  event.type = "thinking";
  event.value = "v";
  const auto events = transformer.transform_event(event);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "thinking");
  EXPECT_EQ(events[0].value, event.value);
}

}  // namespace

}  // namespace QORV_UNITY_ID
