/*
 * Checks what a language-model component does between a call and its invokers: it picks the slot,
 * adds its name to the trace attributes, fills the prompt, tries fallbacks in order and turns
 * structured output into a map. Recording invokers take the place of providers. A test scripts
 * their outcomes, runs the component through run_task or attempt, and then reads the recorded
 * invocations, the provider calls and the captured warnings. Scripts and log captures have to be
 * set up before the call they concern.
 */
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/component.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/qorv_zavodizod.hpp"
#include "request_processor/recording_invoker.hpp"
#include "support/events.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using qorv_core::LogLevel;
using qorv_core::testing::LogCapture;
using qorv_test::Outcome;
using qorv_test::recording_invoker;
using qorv_test::RecordingLMInvoker;
using qorv_test::scripted;
namespace comp = qorv_zavodizod::component;
namespace exc = qorv_zavodizod::exceptions;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::Value;
using qorv_zavodizod::prompt_builder::PromptBuilder;

// Both spellings must name one type, not a derived or similar one; a mismatch stops the build.
static_assert(std::is_same_v<qorv_zavodizod::GenericLMComponent, comp::GenericLMComponent>);
static_assert(std::is_same_v<qorv_zavodizod::LMComponent, comp::LMComponent>);

constexpr const char* kComponentKey = "qorv.component.name";

class MapReduce : public comp::LMComponent {
 public:
  // The slots are listed as reduce, then map, and so are the invokers given to it below. The
  // refusal text names map first, which shows that it sorts the names instead of keeping
  // declaration order.
  static const comp::LMComponentSettings& class_settings() {
    static const comp::LMComponentSettings settings{
        .lm_slots = std::make_shared<const comp::SlotEntries<comp::LMComponentSlot>>(comp::SlotEntries<comp::LMComponentSlot>{
            {"reduce", {.prompt_vars = {"q"}, .default_user_template = "reduce {q}"}},
            {"map", {.prompt_vars = {"q"}, .default_user_template = "map {q}"}}})};
    return settings;
  }
  MapReduce(comp::LMInvokerArg lm_invoker, comp::FallbackLMsArg fallback_lms = {})
      : LMComponent(class_settings(), std::move(lm_invoker), std::move(fallback_lms)) {}
};

// Adds nothing but a class name, so the trace shows whether the component name follows the runtime
// class.
class Asker : public comp::GenericLMComponent {
 public:
  using GenericLMComponent::GenericLMComponent;
};

class Renamed : public comp::GenericLMComponent {
 public:
  using GenericLMComponent::GenericLMComponent;
  // Takes precedence over the class name in the trace attributes.
  std::string _get_trace_component_name() const override { return "custom-name"; }
};

// After attempt() one of the two is set: output on success, error on failure.
struct Attempt {
  std::optional<schema::LMOutput> output;
  std::exception_ptr error;
};

// Runs the coroutine and keeps whatever it throws, whatever its type, so a test can still look at
// the logs and recorders before it examines the error. A cancellation is held here too, instead of
// leaving the test.
template <class F>
Attempt attempt(F make) {
  Attempt result;
  try {
    result.output = qorv_test::run_task(make);
  } catch (...) {
    result.error = std::current_exception();
  }
  return result;
}

// The index doubles as the model number: index 0 with TimeoutError gives "Invoker 'openai/model-0'
// failed for slot 'default' with TimeoutError. Falling back to next invoker."
std::string invoker_warning(int index, const std::string& error_class) {
  return "Invoker 'openai/model-" + std::to_string(index) + "' failed for slot 'default' with " + error_class +
         ". Falling back to next invoker.";
}

TEST(LMComponentInvocation, UnknownSlotIsRefusedBeforeAnyCall) {
  auto single = recording_invoker();
  comp::GenericLMComponent generic(single);
  LogCapture logs;
  // With invoke the slot travels among the prompt values under the key "slot".
  Attempt r = attempt([&] { return generic.invoke("hi", {.prompt_values = {{"slot", "map"}}}); });
  EXPECT_EQ(qorv_test::error_text(r.error),
            "Unknown slot 'map'. Known slots are: ['default']. Use one of the known slots and retry.");
  // A slot that is not a string is refused in the same way, and the text shows it without quotes.
  r = attempt([&] { return generic.invoke("hi", {.prompt_values = {{"slot", 3}}}); });
  EXPECT_EQ(qorv_test::error_text(r.error),
            "Unknown slot 3. Known slots are: ['default']. Use one of the known slots and retry.");
  EXPECT_TRUE(single->invocations.empty());

  auto map_invoker = recording_invoker("a");
  auto reduce_invoker = recording_invoker("b");
  MapReduce multi(comp::SlotEntries<comp::LMInvokerPtr>{{"reduce", reduce_invoker}, {"map", map_invoker}});
  // Here the slot is a field of the request. A class with named slots has no 'default' slot to
  // fall back on.
  r = attempt([&] { return multi._invoke_lm({.slot = "default"}); });
  EXPECT_EQ(qorv_test::error_text(r.error),
            "Unknown slot 'default'. Known slots are: ['map', 'reduce']. Use one of the known slots and retry.");
  // A wrong slot is the caller's mistake, so it leaves no trace in the log as an invoker failure
  // would.
  EXPECT_TRUE(logs.messages().empty());

  // A known slot reaches only its own invoker.
  Attempt ok = attempt([&] { return multi._invoke_lm({.slot = "map", .prompt_values = {{"q", "x"}}}); });
  ASSERT_TRUE(ok.output.has_value());
  EXPECT_EQ(map_invoker->invocations.size(), 1u);
  EXPECT_TRUE(reduce_invoker->invocations.empty());
}

TEST(LMComponentInvocation, ComponentNameOnACopyOfTheTraceAttributes) {
  // given is what the caller passes and received is what must reach the invoker.
  struct Case {
    const char* name;
    std::optional<AnyMap> given;
    AnyMap received;
  };
  const Case cases[] = {
      {"none", std::nullopt, {{kComponentKey, "GenericLMComponent"}}},
      {"empty", AnyMap{}, {{kComponentKey, "GenericLMComponent"}}},
      {"other keys", AnyMap{{"user", "u1"}}, {{"user", "u1"}, {kComponentKey, "GenericLMComponent"}}},
      {"caller's name replaced", AnyMap{{kComponentKey, "Mine"}, {"user", "u1"}},
       {{kComponentKey, "GenericLMComponent"}, {"user", "u1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto invoker = recording_invoker();
    comp::GenericLMComponent component(invoker);
    // Held apart from the row, so the comparison after the call would reveal a name written into
    // the caller's own map.
    std::optional<AnyMap> given = c.given;
    qorv_test::run_task([&] { return component.invoke("hi", {.trace_attributes = given}); });
    ASSERT_EQ(invoker->invocations.size(), 1u);
    EXPECT_EQ(invoker->invocations[0].trace_attributes, c.received);
    EXPECT_EQ(given, c.given);
  }

  // One invoker serves both components, so its record lists them in call order: Asker first, then
  // Renamed.
  auto invoker = recording_invoker();
  Asker asker(invoker);
  qorv_test::run_task([&] { return asker.invoke("hi"); });
  Renamed renamed(invoker);
  qorv_test::run_task([&] { return renamed.invoke("hi"); });
  ASSERT_EQ(invoker->invocations.size(), 2u);
  EXPECT_EQ(invoker->invocations[0].trace_attributes, (AnyMap{{kComponentKey, "Asker"}}));
  EXPECT_EQ(invoker->invocations[1].trace_attributes, (AnyMap{{kComponentKey, "custom-name"}}));
}

// Candidates are model-0 (primary) and fallbacks model-1..; each is scripted with one outcome.
TEST(LMComponentInvocation, FallbackCascade) {
  // Describes one cascade: outcomes[i] is what candidate i does, warned[i] is the error class
  // logged for it, and called[i] is how often its provider was reached. Warnings are matched from
  // candidate 0 upwards, so failing candidates have to come first in a row.
  struct Case {
    const char* name;
    std::vector<Outcome> outcomes;
    std::vector<std::string> warned;
    int answered_by;            // -1: fails
    std::string error_part;     // in the raised error's text
    std::vector<int> called;    // provider calls per candidate
    long long max_calls = 1;
  };
  // In the second row model-0 fails and is logged, then model-1 answers, so there is one warning
  // and the calls are {1, 1}. The time-out row shows that the last candidate is logged too,
  // although nothing follows it. Cancellation and a refused max_calls stop the cascade without a
  // warning and leave the fallback uncalled.
  const Case cases[] = {
      {"primary answers", {Outcome::ok, Outcome::ok}, {}, 0, "", {1, 0}},
      {"invoker error, fallback answers", {Outcome::invoker_error, Outcome::ok}, {"APIConnectionError"}, 1, "", {1, 1}},
      {"both fail, the last error is raised",
       {Outcome::invoker_error, Outcome::timeout},
       {"APIConnectionError", "TimeoutError"},
       -1,
       "model-1",
       {1, 1}},
      {"time-out without fallbacks", {Outcome::timeout}, {"TimeoutError"}, -1, "model-0", {1}},
      {"cancellation passes at once", {Outcome::cancelled, Outcome::ok}, {}, -1, "", {1, 0}},
      {"max_calls 0 refused, no fallback", {Outcome::ok, Outcome::ok}, {}, -1, "`max_calls` cannot be lower than 1",
       {0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<RecordingLMInvoker>> invokers;
    std::vector<comp::LMInvokerPtr> fallbacks;
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      invokers.push_back(recording_invoker("model-" + std::to_string(i)));
      // The candidate's name is used as its scripted text, so an answer or an error tells which
      // candidate it came from.
      invokers.back()->script.push_back(scripted(c.outcomes[i], "model-" + std::to_string(i)));
      // Candidate 0 is the primary and goes in separately; the others keep their order as
      // fallbacks.
      if (i > 0) fallbacks.push_back(invokers.back());
    }
    comp::GenericLMComponent component(invokers[0], fallbacks);
    LogCapture logs;
    Attempt r = attempt([&] { return component.invoke("hi", {.max_calls = c.max_calls}); });

    std::vector<std::string> expected;
    // Pairs the i-th error class with model-i, so a warning that is missing, extra or out of order
    // fails the comparison.
    for (std::size_t i = 0; i < c.warned.size(); ++i) expected.push_back(invoker_warning(static_cast<int>(i), c.warned[i]));
    EXPECT_EQ(logs.messages({}, LogLevel::warning), expected);
    for (std::size_t i = 0; i < invokers.size(); ++i)
      EXPECT_EQ(static_cast<int>(invokers[i]->calls.size()), c.called[i]) << "candidate " << i;
    if (c.answered_by >= 0) {
      ASSERT_TRUE(r.output.has_value());
      EXPECT_EQ(r.output->text(), "model-" + std::to_string(c.answered_by));
    } else {
      ASSERT_NE(r.error, nullptr);
      EXPECT_NE(qorv_test::error_text(r.error).find(c.error_part), std::string::npos) << qorv_test::error_text(r.error);
    }
    // The cancellation must come out still recognisable as one, not wrapped in another error.
    if (c.outcomes[0] == Outcome::cancelled) EXPECT_TRUE(qorv_core::is_cancellation(r.error));
  }
}

TEST(LMComponentInvocation, PromptFailuresEndTheCascadeWithoutWarnings) {
  auto primary = recording_invoker("model-0");
  auto fallback = recording_invoker("model-1");
  comp::GenericLMComponent component(primary, std::vector<comp::LMInvokerPtr>{fallback});
  // A template variable without a value.
  PromptBuilder::Options options;
  options.system_template = "Talk like a {role}.";
  options.user_template = "{query}";
  // The prompt is replaced after the component was constructed, so the construction check has
  // already passed. The component holds this same invoker and meets the new template at call time,
  // where {role} has no value.
  primary->prompt().build(std::make_shared<const PromptBuilder>(options));
  LogCapture logs;
  Attempt r = attempt([&] { return component.invoke("hi"); });
  // Rethrowing the stored error lets its type be checked.
  EXPECT_THROW(std::rethrow_exception(r.error), exc::ZavodizodValueError);

  // A prompt builder cleared after construction.
  primary->prompt().clear();
  r = attempt([&] { return component.invoke("hi"); });
  EXPECT_EQ(qorv_test::error_text(r.error),
            "Prompt builder is not set. Call lm_invoker.prompt.build(...) before lm_invoker.prompt.invoke(...).");
  // Covers both calls above: a prompt that cannot be built is not an invoker failure, so neither
  // call logs a fallback or moves on to one.
  EXPECT_TRUE(logs.messages({}, LogLevel::warning).empty());
  EXPECT_TRUE(fallback->invocations.empty());
}

// A streamed attempt whose events reached the caller is final: the emitter never shows the primary's
// partial text followed by a fallback's answer.
TEST(LMComponentInvocation, StreamedAttemptThatReachedTheCallerEndsTheCascade) {
  auto primary = recording_invoker("model-0");
  // Scripted to emit one event and then fail, so the caller has already seen part of an answer
  // when the error arrives.
  qorv_test::ScriptedCall failing = scripted(Outcome::invoker_error, "model-0");
  failing.events.push_back(qorv_core::Event{.value = boost::json::string("Answer from C"), .type = "response"});
  primary->script.push_back(std::move(failing));
  auto fallback = recording_invoker("model-1");
  comp::GenericLMComponent component(primary, std::vector<comp::LMInvokerPtr>{fallback});
  qorv_test::EventCollector shown;
  LogCapture logs;
  Attempt r = attempt([&] { return component.invoke("hi", {.event_emitter = shown.emitter}); });
  // The error raised is the primary's own, which names model-0.
  EXPECT_NE(qorv_test::error_text(r.error).find("model-0"), std::string::npos) << qorv_test::error_text(r.error);
  EXPECT_EQ(shown.summary(), std::vector<std::string>{"response:Answer from C"});
  // With an ordinary invoker error this fallback would have been called; the event already shown
  // is what rules it out.
  EXPECT_TRUE(fallback->calls.empty());
  EXPECT_TRUE(logs.messages({}, LogLevel::warning).empty());
}

TEST(LMComponentInvocation, QueryRoleAndTraceConfigReachTheirPlaces) {
  auto invoker = recording_invoker();
  comp::GenericLMComponent component(invoker);
  qorv_test::run_task([&] { return component.invoke("What is 2+2?"); });
  ASSERT_EQ(invoker->invocations.size(), 1u);
  const auto& plain = invoker->invocations[0];
  // No max_calls was given, so this is the default.
  EXPECT_EQ(plain.max_calls, 1);
  // Without a system template the prompt is a single user message made from the query.
  ASSERT_EQ(plain.messages.size(), 1u);
  EXPECT_EQ(plain.messages[0].role.str(), "user");
  EXPECT_EQ(std::get<std::string>(plain.messages[0].contents.at(0)), "What is 2+2?");
  EXPECT_FALSE(plain.trace_config.has_value());

  PromptBuilder::Options options;
  options.system_template = "Talk like a {role}.";
  options.user_template = "{query}";
  invoker->prompt().build(std::make_shared<const PromptBuilder>(options));
  LogCapture logs;
  auto trace_config = std::make_shared<lm::TraceConfig>();
  qorv_test::run_task([&] {
    // Of these three values role alone fills the template. slot and trace_config steer the call
    // and are taken out first; otherwise the prompt would report them as extra keys.
    return component.invoke("Hello", {.prompt_values = {{"role", "pirate"},
                                                        {"slot", "default"},
                                                        {"trace_config", Value::object(trace_config)}}});
  });
  ASSERT_EQ(invoker->invocations.size(), 2u);
  const auto& styled = invoker->invocations[1];
  // The system message comes first, so index 0 is where the filled role appears.
  EXPECT_EQ(std::get<std::string>(styled.messages.at(0).contents.at(0)), "Talk like a pirate.");
  EXPECT_TRUE(styled.trace_config.has_value());
  EXPECT_FALSE(logs.contains("Ignoring extra keys"));
}

TEST(LMComponentInvocation, RunsThroughTheComponentBase) {
  auto invoker = recording_invoker();
  invoker->script.push_back(scripted(Outcome::ok, "Arr, four."));
  PromptBuilder::Options options;
  options.system_template = "Talk like a {role}.";
  options.user_template = "{query}";
  invoker->prompt().build(std::make_shared<const PromptBuilder>(options));
  comp::GenericLMComponent component(invoker);
  ASSERT_TRUE(component.has_main());
  // run takes its arguments as JSON: query becomes the query and role reaches the template as a
  // prompt value.
  const boost::json::object kwargs{{"query", "2+2?"}, {"role", "pirate"}};
  auto result = qorv_test::run_task([&] { return component.run(kwargs); });
  // The result is the output's text as a plain JSON string, not the whole output object.
  EXPECT_EQ(result, boost::json::value("Arr, four."));
  EXPECT_EQ(std::get<std::string>(invoker->invocations.at(0).messages.at(0).contents.at(0)), "Talk like a pirate.");
}

// A record with two fields; the parsed result must equal its field_map().
struct Point final : schema::RecordBase {
  std::string repr() const override { return "Point(x=1, y=2)"; }
  AnyMap field_map() const override { return {{"x", 1}, {"y", 2}}; }
};

TEST(LMComponentInvocation, StructuredOutputAsMap) {
  // The parser is called directly below, so this invoker is not used.
  comp::GenericLMComponent component(recording_invoker());
  struct Case {
    const char* name;
    std::vector<schema::LMOutputData> structured;
    std::optional<AnyMap> expected;
    std::string warning;
  };
  // A map is taken as it is and a record through its fields, and later items are ignored. With no
  // item, or with text, the result is empty and a warning shows the offending value, quoted if it
  // is text.
  const Case cases[] = {
      {"map", {AnyMap{{"a", 1}}}, AnyMap{{"a", 1}}, ""},
      {"record", {schema::RecordPtr(std::make_shared<Point>())}, AnyMap{{"x", 1}, {"y", 2}}, ""},
      {"first item only", {AnyMap{{"a", 1}}, AnyMap{{"b", 2}}}, AnyMap{{"a", 1}}, ""},
      {"none", {}, std::nullopt, "Failed to parse structured output: None"},
      {"text", {std::string("plain")}, std::nullopt, "Failed to parse structured output: 'plain'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    schema::LMOutput output;
    // Items are added in row order, so the first of the row is the one the parser looks at.
    for (const auto& item : c.structured) output.add_structured(item);
    LogCapture logs;
    EXPECT_EQ(component._parse_structured_output(output), c.expected);
    auto warnings = logs.messages({}, LogLevel::warning);
    // Compares the whole list, so a row expects either no warning or exactly one.
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
