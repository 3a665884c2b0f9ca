/*
 * Pins down which decision questions, inputs, answers and outputs are accepted and which field a
 * refusal names. Records are built both by constructors and from generic maps, and the map way is
 * strict about unknown keys, missing keys and value types. `failures` reduces a validation error
 * to a list of strings, so that a test can state the exact set of complaints. Other checks cover
 * question order, independent copies and the choice of answer type by its "type" entry.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "qorv_zavodizod/exceptions.hpp"
#include "qorv_zavodizod/schema/dm_input.hpp"
#include "qorv_zavodizod/schema/dm_output.hpp"
#include "qorv_zavodizod/utils/record.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace s = qorv_zavodizod::schema;
namespace u = qorv_zavodizod::utils;
namespace ex = qorv_zavodizod::exceptions;
using s::DMQuestionType;
using u::AnyMap;
using u::Value;
using u::ValueList;

namespace {

// Locations of the validation error, or the whole-record message when the entry has no field.
template <class F>
std::vector<std::string> failures(F&& f) {
  // Returns one string per error, in the order reported. A field error gives its location, such as
  // "probabilities.a"; an error of the record as a whole gives its message.
  try {
    f();
  } catch (const u::ValidationError& e) {
    std::vector<std::string> out;
    for (const auto& err : e.errors()) {
      if (!err.loc.empty()) {
        out.push_back(err.loc);
        continue;
      }
      // A whole-record entry carries the coded error.
      try {
        // The entry holds an exception pointer, so it has to be rethrown to reach the typed
        // message. Any other exception type leaves this function and fails the test.
        std::rethrow_exception(err.error);
      } catch (const ex::ZavodizodValueError& coded) {
        out.push_back(*coded.message());
      }
    }
    return out;
  }
  // Reached only when `f` did not throw. The empty list then also mismatches every expectation in
  // this file.
  ADD_FAILURE() << "no validation error";
  return {};
}

// Compared word for word, so a change of wording in the records has to be repeated here.
const std::string kNoul = "Noul criteria keys must be `true` or `false`. Use `true` or `false` as the keys and retry.";
const std::string kChoice = "Choice questions must have at least one criterion. Provide at least one criterion and retry.";
const std::string kScore = "Score questions must have at least one criterion. Provide at least one criterion and retry.";

}  // namespace

TEST(DMQuestion, CriteriaShapes) {
  // Criteria are optional for this type, and an empty map is accepted too; choice and score need
  // at least one entry.
  EXPECT_FALSE(s::DMQuestion::noul("Is it raining?").criteria);
  EXPECT_NO_THROW(s::DMQuestion::noul("q", AnyMap{{"true", "yes"}}));
  EXPECT_NO_THROW(s::DMQuestion::noul("q", AnyMap{}));
  // A choice criterion may be null, which leaves the label without a description.
  EXPECT_NO_THROW(s::DMQuestion::choice("q", AnyMap{{"a", nullptr}, {"b", "the b label"}}));
  EXPECT_NO_THROW(s::DMQuestion::score("q", ValueList{"low"}));

  // Each entry pairs a builder with the only complaint it may cause. Keys are case-sensitive
  // ("True" is refused), and the container has to fit the type: a map for choice, a list for
  // score.
  const std::pair<std::function<void()>, std::string> refused[] = {
      {[] { s::DMQuestion::noul("q", AnyMap{{"True", "x"}}); }, kNoul},
      {[] { s::DMQuestion::noul("q", AnyMap{{"maybe", "x"}}); }, kNoul},
      {[] { s::DMQuestion::noul("q", ValueList{"true"}); }, kNoul},
      {[] { s::DMQuestion::choice("q", AnyMap{}); }, kChoice},
      {[] { s::DMQuestion::choice("q", ValueList{"a"}); }, kChoice},
      {[] { s::DMQuestion(DMQuestionType::CHOICE, "q"); }, kChoice},
      {[] { s::DMQuestion::score("q", ValueList{}); }, kScore},
      {[] { s::DMQuestion::score("q", AnyMap{{"1", "x"}}); }, kScore},
      {[] { s::DMQuestion(DMQuestionType::SCORE, "q"); }, kScore},
      // Field checks come first and name the field.
      {[] { s::DMQuestion::score("q", ValueList{Value()}); }, "criteria"},
      {[] { s::DMQuestion::noul(42); }, "instructions"},
      {[] { s::DMQuestion::noul(Value()); }, "instructions"},
      {[] { s::DMQuestion::choice("q", "a"); }, "criteria"},
  };
  // The list must have exactly one element, so a failed field check must not bring the
  // whole-record message along with it.
  for (const auto& [build, expected] : refused) EXPECT_EQ(failures(build), std::vector<std::string>{expected});
  // Instructions may be a map holding numbers and booleans, or a list.
  EXPECT_NO_THROW(s::DMQuestion::noul(AnyMap{{"n", 1}, {"b", true}, {"l", ValueList{"x", AnyMap{}}}}));
  // Numbers are fine inside a list, although a bare 42 as the instructions is refused above.
  EXPECT_NO_THROW(s::DMQuestion::noul(ValueList{1, 2.5}));
}

TEST(DMQuestion, StrictMapRoad) {
  const auto q = s::DMQuestion::model_validate(AnyMap{{"type", "choice"}, {"instructions", "q"}, {"criteria", AnyMap{{"a", nullptr}}}});
  EXPECT_EQ(q.type, DMQuestionType::CHOICE);
  EXPECT_EQ(q, s::DMQuestion::choice("q", AnyMap{{"a", nullptr}}));
  // Type names are matched in lower case only. The missing criteria go unreported because the type
  // has already failed.
  EXPECT_EQ(failures([] { s::DMQuestion::model_validate(AnyMap{{"type", "CHOICE"}, {"instructions", "q"}}); }),
            std::vector<std::string>{"type"});
  // An unknown key is refused under its own name.
  EXPECT_EQ(failures([] { s::DMQuestion::model_validate(AnyMap{{"type", "noul"}, {"instructions", "q"}, {"name", "n"}}); }),
            std::vector<std::string>{"name"});
  // A question has no default type, unlike the answers below, which can be read without one.
  EXPECT_EQ(failures([] { s::DMQuestion::model_validate(AnyMap{{"instructions", "q"}}); }), std::vector<std::string>{"type"});
}

TEST(DMInput, QuestionsKeepTheirOrder) {
  const s::DMInput input(AnyMap{{"temp", 21.5}}, {{"zeta", s::DMQuestion::noul("z")}, {"alpha", s::DMQuestion::noul("a")}});
  // "zeta" stays ahead of "alpha": questions keep the order given and are not sorted by name.
  EXPECT_EQ(input.questions[0].first, "zeta");
  EXPECT_NO_THROW(s::DMInput("state", {}));
  // The state may be text or a map, but not null.
  EXPECT_EQ(failures([] { s::DMInput(Value(), {}); }), std::vector<std::string>{"state"});
  // The key itself is required, even though an empty set of questions is accepted.
  EXPECT_EQ(failures([] { s::DMInput::model_validate(AnyMap{{"state", "s"}}); }), std::vector<std::string>{"questions"});
  EXPECT_EQ(failures([] {
              s::DMInput::model_validate(AnyMap{{"state", "s"}, {"questions", AnyMap{}}, {"hyperparameters", "x"}});
            }),
            std::vector<std::string>{"hyperparameters"});
  const auto read = s::DMInput::model_validate(
      AnyMap{{"state", "s"}, {"questions", AnyMap{{"b", AnyMap{{"type", "noul"}, {"instructions", "x"}}}, {"a", AnyMap{{"type", "noul"}, {"instructions", "y"}}}}}});
  // The order also survives the map way, where "b" was written before "a".
  EXPECT_EQ(read.questions[0].first, "b");
  // A copy shares nothing with the original.
  auto copy = read;
  // Instructions are a nested value, so this would show through in `read` if the copy were
  // shallow.
  copy.questions[0].second.instructions = "changed";
  EXPECT_EQ(read.questions[0].second.instructions, Value("x"));
}

TEST(DMAnswers, ProbabilitiesAndStrictness) {
  EXPECT_NO_THROW(s::NoulAnswer(0.0));
  EXPECT_NO_THROW(s::NoulAnswer(1.0));
  // NaN needs its own case: it compares false with both bounds, so a check for "below 0 or above
  // 1" would let it pass.
  for (double bad : {-0.01, 1.01, std::nan("")}) EXPECT_EQ(failures([bad] { s::NoulAnswer{bad}; }), std::vector<std::string>{"noul"});
  // An integer is widened to 1.0, but the next two checks show that a boolean and a numeric string
  // are not converted.
  EXPECT_EQ(s::NoulAnswer::model_validate(AnyMap{{"noul", 1}}).noul, 1.0);
  EXPECT_EQ(failures([] { s::NoulAnswer::model_validate(AnyMap{{"noul", true}}); }), std::vector<std::string>{"noul"});
  EXPECT_EQ(failures([] { s::NoulAnswer::model_validate(AnyMap{{"noul", "0.5"}}); }), std::vector<std::string>{"noul"});
  EXPECT_EQ(failures([] { s::NoulAnswer::model_validate(AnyMap{{"noul", 0.5}, {"confidence", 0.5}}); }),
            std::vector<std::string>{"confidence"});
  // The type may be left out, but if given it has to match the record being read.
  EXPECT_EQ(failures([] { s::NoulAnswer::model_validate(AnyMap{{"type", "choice"}, {"noul", 0.5}}); }),
            std::vector<std::string>{"type"});

  const s::ChoiceAnswer choice("a");
  EXPECT_FALSE(choice.confidence);
  EXPECT_TRUE(choice.probabilities.empty());
  // The probabilities add up to 1.8 and "z" is not among them, yet the answer stands.
  EXPECT_NO_THROW(s::ChoiceAnswer("z", 0.2, {{"a", 0.9}, {"b", 0.9}}));  // no cross-field rule
  // The location names the entry inside the map: 2 is above the upper bound of 1.
  EXPECT_EQ(failures([] { s::ChoiceAnswer::model_validate(AnyMap{{"choice", "a"}, {"probabilities", AnyMap{{"a", 2}}}}); }),
            std::vector<std::string>{"probabilities.a"});

  // Scores have no range, and the key 9 needs no counterpart in the legend, which only has 1.
  EXPECT_NO_THROW(s::ScoreAnswer(-7.5, std::nullopt, {{1, "low"}}, {{9, 0.1}}));
  const auto score = s::dm_answer_from_map(AnyMap{{"type", "score"}, {"score", 3}});
  EXPECT_EQ(std::get<s::ScoreAnswer>(score).score, 3.0);
  // Both complaints are reported, in this order: the type is wrong, and a refusal has no score
  // field.
  EXPECT_EQ(failures([] { s::RefusalAnswer::model_validate(AnyMap{{"type", "score"}, {"score", 3}}); }),
            (std::vector<std::string>{"type", "score"}));
  // Legend keys are integers, and the string "1" is not converted into one.
  EXPECT_EQ(failures([] { s::ScoreAnswer::model_validate(AnyMap{{"score", 1}, {"legend", AnyMap{{"1", "one"}}}}); }),
            std::vector<std::string>{"legend.1"});
  EXPECT_EQ(s::dm_answer_type(s::dm_answer_from_map(AnyMap{{"type", "refusal"}})), "refusal");
  // Here the type is required, since it decides which answer is built.
  EXPECT_EQ(failures([] { s::dm_answer_from_map(AnyMap{{"noul", 0.5}}); }), std::vector<std::string>{"type"});
}

TEST(DMOutput, DurationAndMaps) {
  EXPECT_NO_THROW(s::DMOutput({}));
  EXPECT_NO_THROW(s::DMOutput({}, std::nullopt, 0.0));
  // Zero is the lowest duration allowed; a negative one and NaN are refused.
  EXPECT_EQ(failures([] { s::DMOutput({}, std::nullopt, -1.0); }), std::vector<std::string>{"duration"});
  EXPECT_EQ(failures([] { s::DMOutput({}, std::nullopt, std::nan("")); }), std::vector<std::string>{"duration"});
  s::DMOutput a({{"q", s::NoulAnswer(0.3)}}), b({});
  a.metadata.set("k", 1);
  // Each output owns its metadata, so the entry set on `a` does not appear in `b`.
  EXPECT_TRUE(b.metadata.empty());
  // A fatal check, because the next line dereferences the pointer.
  ASSERT_NE(a.answer("q"), nullptr);
  EXPECT_EQ(std::get<s::NoulAnswer>(*a.answer("q")).noul, 0.3);
}

}  // namespace QORV_UNITY_ID
