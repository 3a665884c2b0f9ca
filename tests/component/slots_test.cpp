/*
 * Checks how an LMComponent sorts its invokers and fallbacks into named slots, validates them, and
 * gives default templates to invokers that have no prompt builder. The table test constructs a
 * TableComponent from each row and compares the exception text, an empty text meaning that
 * construction succeeds. The remaining tests look at the builders left on the caller's invokers,
 * at the order of the maps the accessors return, and at reading a slot from a map. Construction
 * can write a builder into an invoker, so an invoker's state must not leak from one case to
 * another.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv_zavodizod/component.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "request_processor/recording_invoker.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using qorv_test::recording_invoker;
namespace comp = qorv_zavodizod::component;
namespace exc = qorv_zavodizod::exceptions;
using qorv_zavodizod::prompt_builder::PromptBuilder;

// A component class whose settings each test case chooses.
class TableComponent : public comp::LMComponent {
 public:
  TableComponent(const comp::LMComponentSettings& settings, comp::LMInvokerArg lm_invoker,
                 comp::FallbackLMsArg fallback_lms)
      : LMComponent(settings, std::move(lm_invoker), std::move(fallback_lms)) {}
};

// Gives the invoker its own prompt builder before a component sees it. The component then checks
// those templates and does not replace them: with kQuery, a user template of "{question}" is
// reported as lacking 'query' and is not swapped for "{query}".
comp::LMInvokerPtr with_builder(std::string system, std::string user, std::string model = "m") {
  auto invoker = recording_invoker(std::move(model));
  PromptBuilder::Options options;
  options.system_template = std::move(system);
  options.user_template = std::move(user);
  invoker->prompt().build(std::make_shared<const PromptBuilder>(std::move(options)));
  return invoker;
}

// With no prompt builder, such an invoker is either given its slot's default templates or
// rejected. The model name shows up in the messages, "m" as 'openai/m'.
comp::LMInvokerPtr bare(std::string model = "m") { return recording_invoker(std::move(model)); }

// Settings hold the slots behind a shared pointer, so leaving lm_slots unset differs from setting
// an empty list: unset means the single slot 'default', while empty is an error.
std::shared_ptr<const comp::SlotEntries<comp::LMComponentSlot>> slots(comp::SlotEntries<comp::LMComponentSlot> entries) {
  return std::make_shared<const comp::SlotEntries<comp::LMComponentSlot>>(std::move(entries));
}

// lm_slots stays unset, so this contract has the one slot 'default', and the accessors return a
// plain invoker and a plain list.
const comp::LMComponentSettings kQuery{.prompt_vars = {"query"}, .default_user_template = "{query}"};
// Here "reduce" is declared before "map", while the tests pass the invokers with "map" first, so
// an order taken from the declaration can be told from one taken from the caller.
const comp::LMComponentSettings kMapReduce{
    .lm_slots = slots({{"reduce", {.prompt_vars = {"partials"}, .default_user_template = "Merge {partials}"}},
                       {"map", {.prompt_vars = {"chunk"}, .default_user_template = "Sum up {chunk}"}}})};

TEST(LMComponentSlots, ResolutionAndValidation) {
  struct Case {
    const char* name;
    comp::LMComponentSettings settings;
    // Functions, not ready invokers, so that each row creates its own when it is run and no
    // builder is left over from an earlier row.
    std::function<comp::LMInvokerArg()> invokers;
    std::function<comp::FallbackLMsArg()> fallbacks;
    std::string error;  // empty: built
  };
  using Slots = comp::SlotEntries<comp::LMInvokerPtr>;
  using FallbackSlots = comp::SlotEntries<std::vector<comp::LMInvokerPtr>>;
  auto none = [] { return comp::FallbackLMsArg{}; };
  // The rows put the quoted invoker name in front, giving "'openai/m' requires a prompt builder."
  // and the rest.
  const std::string fix_builder = " requires a prompt builder. Provide a prompt builder and retry.";
  // Several rows fix which fault wins and how names are listed. With "map", "zeta" and "alpha"
  // given to kMapReduce, the message names ['alpha', 'zeta'] in sorted order and says nothing of
  // the absent "reduce". In the empty slot map row, the unknown name and the null invoker go
  // unreported because the settings are checked first.
  const Case cases[] = {
      {"single slot, default templates built in", kQuery, [] { return bare(); }, none, ""},
      {"no contract, invoker without builder", {}, [] { return bare(); }, none, "'openai/m'" + fix_builder},
      {"no contract, any builder", {}, [] { return with_builder("", "{x}"); }, none, ""},
      {"default templates lack a variable",
       {.prompt_vars = {"query", "context", "audience"}, .default_user_template = "{query}"},
       [] { return bare(); },
       none,
       "'openai/m' prompt builder missing prompt vars: ['audience', 'context']. Add the missing variables to the "
       "prompt builder and retry."},
      {"builder with extra variables", kQuery, [] { return with_builder("{style}", "{query}"); }, none, ""},
      {"builder without the variable", kQuery, [] { return with_builder("", "{question}"); }, none,
       "'openai/m' prompt builder missing prompt vars: ['query']. Add the missing variables to the prompt builder "
       "and retry."},
      {"single slot accepts a map under 'default'", kQuery, [] { return Slots{{"default", bare()}}; }, none, ""},
      {"multi-slot given one invoker", kMapReduce, [] { return bare(); }, none,
       "LM invoker contains unknown slots: ['default']. Use only valid slot names and retry."},
      {"multi-slot whose only slot is 'default'", {.lm_slots = slots({{"default", {}}})},
       [] { return with_builder("", "{x}"); }, none, ""},
      {"unknown slots hide missing ones", kMapReduce,
       [] { return Slots{{"map", bare("a")}, {"zeta", bare("b")}, {"alpha", bare("c")}}; }, none,
       "LM invoker contains unknown slots: ['alpha', 'zeta']. Use only valid slot names and retry."},
      {"missing slot", kMapReduce, [] { return Slots{{"map", bare()}}; }, none,
       "Missing LM invoker for required slots: ['reduce']. Provide an invoker for each required slot and retry."},
      {"null invoker counts as missing", kMapReduce, [] { return Slots{{"map", bare()}, {"reduce", nullptr}}; }, none,
       "Missing LM invoker for required slots: ['reduce']. Provide an invoker for each required slot and retry."},
      {"one bare invoker under two slots", kMapReduce,
       [] {
         // Both entries point to one object without a builder. The two slots need different
         // default templates and an invoker holds only one builder, so the construction is
         // refused.
         auto shared = bare();
         return Slots{{"map", shared}, {"reduce", shared}};
       },
       none,
       "The same invoker object cannot be shared across slots that require default prompt building. Please pass a "
       "separate invoker instance per slot."},
      {"one invoker with a builder under two slots", kMapReduce,
       [] {
         // This builder already contains both {chunk} and {partials}, so it meets the contracts of
         // both slots. No default has to be built, and sharing the object is allowed.
         auto shared = with_builder("{chunk}", "{partials}");
         return Slots{{"map", shared}, {"reduce", shared}};
       },
       none, ""},
      {"plain fallback list on a multi-slot class", kMapReduce,
       [] { return Slots{{"map", bare("a")}, {"reduce", bare("b")}}; },
       [] { return comp::FallbackLMsArg{std::vector<comp::LMInvokerPtr>{bare("c")}}; },
       "Fallback invoker contains unknown slots: ['default']. Use only valid slot names and retry."},
      {"empty slot map, checked first", {.lm_slots = slots({})}, [] { return Slots{{"nowhere", nullptr}}; }, none,
       "'lm_slots' must not be empty. Provide at least one slot and retry."},
      {"fallback lacking a variable", kQuery, [] { return bare("a"); },
       [] { return comp::FallbackLMsArg{std::vector<comp::LMInvokerPtr>{with_builder("", "{q}", "b")}}; },
       "'openai/b' prompt builder missing prompt vars: ['query']. Add the missing variables to the prompt builder "
       "and retry."},
      {"one bare fallback for two slots takes the first slot's templates", kMapReduce,
       [] { return Slots{{"map", bare("a")}, {"reduce", bare("b")}}; },
       [] {
         // Sharing a bare fallback is not refused up front as it is for main invokers. "map" comes
         // first in the caller's list, so the object gets "Sum up {chunk}"; the check for "reduce"
         // then finds no {partials} in it.
         auto shared = bare("c");
         return comp::FallbackLMsArg{FallbackSlots{{"map", {shared}}, {"reduce", {shared}}}};
       },
       "'openai/c' prompt builder missing prompt vars: ['partials']. Add the missing variables to the prompt builder "
       "and retry."},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure message below, since the rows share the same assertions.
    SCOPED_TRACE(c.name);
    try {
      TableComponent component(c.settings, c.invokers(), c.fallbacks());
      // Reached only if the constructor did not throw, so a row that expects an error fails here
      // and prints the text it expected.
      EXPECT_EQ(c.error, "") << "built";
      // A built component has an entry for each valid slot in both maps, even when no fallbacks
      // were given; those slots hold an empty list.
      EXPECT_EQ(component._valid_slots().size(), component._lm_invokers_slot().size());
      EXPECT_EQ(component._valid_slots().size(), component._fallback_lms_slot().size());
    } catch (const exc::ZavodizodValueError& e) {
      // A row meant to build has an empty error, so an unexpected ZavodizodValueError fails here
      // and shows its message.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(LMComponentSlots, BuildsDefaultPromptBuilderIntoTheGivenInvoker) {
  auto invoker = bare();
  // The pointer is shared, so the builder is written into the caller's own object, which the
  // checks below read.
  TableComponent component(kQuery, invoker, {});
  // An assertion that stops the test, because the next lines dereference the builder.
  ASSERT_NE(invoker->prompt().prompt_builder, nullptr);
  EXPECT_EQ(invoker->prompt().prompt_builder->system_template, "");
  EXPECT_EQ(invoker->prompt().prompt_builder->user_template, "{query}");
  EXPECT_EQ(std::get<comp::LMInvokerPtr>(component.lm_invoker()), invoker);
  EXPECT_TRUE(std::get<std::vector<comp::LMInvokerPtr>>(component.fallback_lms()).empty());

  // The builder stays on an invoker even when a later check of the same construction fails.
  auto kept = bare();
  // The default template has {query} but not {context}: the builder is created first, and only
  // then does the variable check fail.
  comp::LMComponentSettings needs_more{.prompt_vars = {"query", "context"}, .default_user_template = "{query}"};
  EXPECT_THROW(TableComponent(needs_more, kept, {}), exc::ZavodizodValueError);
  EXPECT_NE(kept->prompt().prompt_builder, nullptr);
}

TEST(LMComponentSlots, MultiSlotAccessorsReturnTheMaps) {
  auto map_invoker = bare("a");
  auto reduce_invoker = bare("b");
  auto fallback = bare("c");
  // Only "reduce" gets a fallback, which leaves "map" for the component to fill in.
  TableComponent component(kMapReduce, comp::SlotEntries<comp::LMInvokerPtr>{{"map", map_invoker}, {"reduce", reduce_invoker}},
                           comp::SlotEntries<std::vector<comp::LMInvokerPtr>>{{"reduce", {fallback}}});
  const auto invokers = std::get<comp::SlotEntries<comp::LMInvokerPtr>>(component.lm_invoker());
  ASSERT_EQ(invokers.size(), 2u);
  // Index 0 is "map", as the caller listed it, although kMapReduce declares "reduce" first.
  EXPECT_EQ(invokers[0].second, map_invoker);
  const auto fallbacks = std::get<comp::SlotEntries<std::vector<comp::LMInvokerPtr>>>(component.fallback_lms());
  ASSERT_EQ(fallbacks.size(), 2u);
  // The slot the caller supplied comes first, and the slot left out follows with an empty list.
  EXPECT_EQ(fallbacks[0], (std::pair<std::string, std::vector<comp::LMInvokerPtr>>{"reduce", {fallback}}));
  EXPECT_EQ(fallbacks[1], (std::pair<std::string, std::vector<comp::LMInvokerPtr>>{"map", {}}));
  EXPECT_EQ(map_invoker->prompt().prompt_builder->user_template, "Sum up {chunk}");
  // A fallback receives the default templates of the slot it stands behind, just as a main invoker
  // does.
  EXPECT_EQ(fallback->prompt().prompt_builder->user_template, "Merge {partials}");
}

TEST(LMComponentSlots, SlotRecordFromMap) {
  using qorv_zavodizod::utils::AnyMap;
  using qorv_zavodizod::utils::ValueList;
  auto slot = comp::LMComponentSlot::model_validate(
      AnyMap{{"prompt_vars", ValueList{"a", "b"}}, {"default_user_template", "{a}{b}"}});
  EXPECT_EQ(slot.prompt_vars, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(slot.default_user_template, "{a}{b}");
  // The misspelt key is rejected and not ignored, so a typing error cannot silently drop a
  // contract.
  EXPECT_THROW(comp::LMComponentSlot::model_validate(AnyMap{{"prompt_var", ValueList{}}}),
               qorv_zavodizod::utils::ValidationError);
  // A number is not converted to text for a string field.
  EXPECT_THROW(comp::LMComponentSlot::model_validate(AnyMap{{"default_user_template", 3}}),
               qorv_zavodizod::utils::ValidationError);
}

}  // namespace

}  // namespace QORV_UNITY_ID
