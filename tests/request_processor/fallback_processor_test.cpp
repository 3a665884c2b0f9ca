/*
 * Runs cascades of request processors against scripted invokers and checks who is called, what is
 * logged and what the caller gets back. Each test scripts its invokers first, builds the cascade
 * from a primary builder and invoker plus a list of fallback processors, runs it through one
 * helper that turns the result into an output or an error, and then reads the calls the invokers
 * recorded. The invokers are shared with the processors, so their records can be read after the
 * run. Further tests cover trace names, bound copies, nested cascades and streamed events.
 */
#include <exception>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/request_processor.hpp"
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
namespace rp = qorv_zavodizod::request_processor;
namespace schema = qorv_zavodizod::schema;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::prompt_builder::PromptBuilder;

// Trace attribute key under which a bound processor's name is expected to reach the invoker.
constexpr const char* kComponentKey = "qorv.component.name";

rp::PromptBuilderPtr builder(std::string user) {
  PromptBuilder::Options options;
  options.user_template = std::move(user);
  return std::make_shared<const PromptBuilder>(std::move(options));
}

// Builds the full expected log line, so the comparison pins the wording as well as the order. For
// "model-0" and "TimeoutError" it gives "Processor 'openai/model-0' failed with TimeoutError.
// Falling back to next processor."
std::string warning(const std::string& model, const std::string& error_class) {
  return "Processor 'openai/" + model + "' failed with " + error_class + ". Falling back to next processor.";
}

// Result of one run: after run() returns, either the output is set or the error is, not both.
struct Attempt {
  std::optional<schema::LMOutput> output;
  std::exception_ptr error;
};

// Catches everything, cancellation included, so a test can inspect the error instead of being
// ended by it.
Attempt run(rp::LMRequestProcessor& processor, rp::ProcessOptions options) {
  Attempt result;
  try {
    result.output = qorv_test::run_task([&] { return processor.process(options); });
  } catch (...) {
    result.error = std::current_exception();
  }
  return result;
}

// Each candidate's invoker is scripted with one outcome, its text naming the candidate; a value
// error is a prompt value the candidate's template lacks.
TEST(FallbackLMRequestProcessor, Cascade) {
  // The lists are tied by position: called needs one entry per outcome, and warned[i] is always
  // taken to be about model-i, so a case can only describe warnings that start at the primary and
  // leave no gap.
  struct Case {
    const char* name;
    std::vector<Outcome> outcomes;   // primary first
    std::vector<std::string> warned;  // error class per warning
    int answered_by;                  // -1: the call fails
    std::string error_message;        // of the raised error
    std::vector<int> called;          // provider calls per candidate
  };
  // In the three-timeout case even the last candidate logs a warning although nothing follows it,
  // and the error raised is its own, recognised by the text "model-2". With a single failing
  // candidate the same rule gives one warning and the error of "model-0".
  const Case cases[] = {
      {"primary answers", {Outcome::ok, Outcome::ok}, {}, 0, "", {1, 0}},
      {"falls back after an invoker error",
       {Outcome::invoker_error, Outcome::ok},
       {"APIConnectionError"},
       1,
       "",
       {1, 1}},
      {"every candidate times out, the last error is raised",
       {Outcome::timeout, Outcome::timeout, Outcome::timeout},
       {"TimeoutError", "TimeoutError", "TimeoutError"},
       -1,
       "model-2",
       {1, 1, 1}},
      {"no fallbacks", {Outcome::invoker_error}, {"APIConnectionError"}, -1, "model-0", {1}},
      {"a prompt error ends the cascade at once", {Outcome::value_error, Outcome::ok}, {}, -1, "Missing", {0, 0}},
      {"a prompt error after a fallback", {Outcome::timeout, Outcome::value_error, Outcome::ok}, {"TimeoutError"}, -1,
       "Missing", {1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<RecordingLMInvoker>> invokers;
    std::vector<rp::LMRequestProcessorPtr> fallbacks;
    std::vector<rp::PromptBuilderPtr> builders;
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      const std::string model = "model-" + std::to_string(i);
      invokers.push_back(recording_invoker(model));
      // The script entry is added for a value_error candidate too, but its prompt fails first, so
      // the entry is not used and the expected call count is 0.
      invokers.back()->script.push_back(scripted(c.outcomes[i], model));
      // Only q is supplied at run time, so the second placeholder makes formatting fail. That
      // error is final: in the last case model-0 times out, model-1 fails on its prompt and
      // model-2 is not tried, giving calls of 1, 0, 0.
      builders.push_back(builder(c.outcomes[i] == Outcome::value_error ? "{q} {missing}" : "{q}"));
      // Candidate 0 is left out because the cascade takes the primary as a bare builder and
      // invoker, while the others come wrapped in their own processors.
      if (i > 0) fallbacks.push_back(std::make_shared<rp::LMRequestProcessor>(builders.back(), invokers.back()));
    }
    rp::FallbackLMRequestProcessor cascade(builders[0], invokers[0], fallbacks);
    // Has to exist before the run, as it collects what is logged from here on.
    LogCapture logs;

    Attempt result = run(cascade, {.prompt_values = {{"q", "hi"}}});

    std::vector<std::string> expected_warnings;
    for (std::size_t i = 0; i < c.warned.size(); ++i)
      expected_warnings.push_back(warning("model-" + std::to_string(i), c.warned[i]));
    // Compares the whole list, so an extra, missing or reordered warning fails the case.
    EXPECT_EQ(logs.messages("FallbackLMRequestProcessor", LogLevel::warning), expected_warnings);
    for (std::size_t i = 0; i < invokers.size(); ++i)
      EXPECT_EQ(static_cast<int>(invokers[i]->calls.size()), c.called[i]) << "candidate " << i;
    if (c.answered_by >= 0) {
      ASSERT_TRUE(result.output.has_value());
      EXPECT_EQ(result.output->text(), "model-" + std::to_string(c.answered_by));
    } else {
      ASSERT_NE(result.error, nullptr);
      EXPECT_NE(qorv_test::error_text(result.error).find(c.error_message), std::string::npos)
          << qorv_test::error_text(result.error);
    }
  }
}

// Cancellation is not a failure to recover from: the error must still be recognisable as a
// cancellation, and the fallback must not even be invoked.
TEST(FallbackLMRequestProcessor, CancellationPassesUnchanged) {
  auto primary = recording_invoker("model-0");
  primary->script.push_back(scripted(Outcome::cancelled));
  auto fallback = recording_invoker("model-1");
  rp::FallbackLMRequestProcessor cascade(builder("{q}"), primary,
                                         {std::make_shared<rp::LMRequestProcessor>(builder("{q}"), fallback)});
  Attempt result = run(cascade, {.prompt_values = {{"q", "hi"}}});
  EXPECT_TRUE(qorv_core::is_cancellation(result.error));
  EXPECT_TRUE(fallback->invocations.empty());
}

// Attributes are set by the cascade for all its candidates. Bound to "Pipeline", the caller's
// {user: u1} reaches both invokers with the component key added; unbound, both receive just {user:
// u1}. In neither case does the fallback's own name appear.
TEST(FallbackLMRequestProcessor, EveryAttemptCarriesTheCascadeNameOnly) {
  for (bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "bound cascade" : "unbound cascade");
    auto primary = recording_invoker("model-0");
    primary->script.push_back(scripted(Outcome::invoker_error));
    auto fallback_invoker = recording_invoker("model-1");
    auto fallback = std::make_shared<rp::LMRequestProcessor>(builder("{q}"), fallback_invoker)
                        ->with_trace_component_name("FallbackOwnName");
    auto cascade = std::make_shared<rp::FallbackLMRequestProcessor>(builder("{q}"), primary,
                                                                    std::vector<rp::LMRequestProcessorPtr>{fallback});
    // Binding returns another processor, so the original cascade can be checked afterwards for
    // having stayed unnamed.
    rp::LMRequestProcessorPtr processor = bound ? cascade->with_trace_component_name("Pipeline") : cascade;
    const AnyMap callers{{"user", "u1"}};

    Attempt result = run(*processor, {.trace_attributes = callers, .prompt_values = {{"q", "hi"}}});

    ASSERT_TRUE(result.output.has_value());
    const AnyMap expected = bound ? AnyMap{{"user", "u1"}, {kComponentKey, "Pipeline"}} : callers;
    ASSERT_EQ(primary->invocations.size(), 1u);
    ASSERT_EQ(fallback_invoker->invocations.size(), 1u);
    EXPECT_EQ(primary->invocations[0].trace_attributes, expected);
    EXPECT_EQ(fallback_invoker->invocations[0].trace_attributes, expected);
    EXPECT_EQ(fallback->_trace_component_name(), "FallbackOwnName");
    EXPECT_FALSE(cascade->_trace_component_name().has_value());
  }
}

// Running a nested cascade and converting it give different depths. The run goes through model-0,
// model-1 and model-2, and the last one answers "deep"; the conversion yields model-0 with model-1
// as its single fallback, and model-2 is dropped.
TEST(FallbackLMRequestProcessor, NestedCascadeRunsItsFallbacksButContributesOnlyItsPrimaryInvoker) {
  auto primary = recording_invoker("model-0");
  primary->script.push_back(scripted(Outcome::invoker_error));
  auto nested_primary = recording_invoker("model-1");
  nested_primary->script.push_back(scripted(Outcome::timeout));
  auto nested_fallback = recording_invoker("model-2");
  nested_fallback->script.push_back(scripted(Outcome::ok, "deep"));
  auto nested = std::make_shared<rp::FallbackLMRequestProcessor>(
      builder("nested {q}"), nested_primary,
      std::vector<rp::LMRequestProcessorPtr>{std::make_shared<rp::LMRequestProcessor>(builder("deep {q}"),
                                                                                      nested_fallback)});
  rp::FallbackLMRequestProcessor cascade(builder("top {q}"), primary, {nested});

  Attempt result = run(cascade, {.prompt_values = {{"q", "hi"}}});
  ASSERT_TRUE(result.output.has_value());
  EXPECT_EQ(result.output->text(), "deep");

  rp::LMInvokerCascade invokers = cascade.to_lm_invoker_cascade();
  // Builders are compared by pointer, so each converted invoker must hold the very builder of the
  // processor it came from, not an equal one.
  EXPECT_EQ(invokers.lm_invoker->prompt().prompt_builder, cascade.prompt_builder);
  ASSERT_EQ(invokers.fallback_lms.size(), 1u);
  EXPECT_EQ(invokers.fallback_lms[0]->prompt().prompt_builder, nested->prompt_builder);
  EXPECT_EQ(invokers.fallback_lms[0]->model_id(), "openai/model-1");
  // The builders were attached to copies: the invokers given to the processors still have none.
  EXPECT_EQ(nested_primary->prompt().prompt_builder, nullptr);
  EXPECT_EQ(primary->prompt().prompt_builder, nullptr);
}

// Binding must not cut a cascade down to its base class, or the copy would silently lose its
// fallbacks.
TEST(FallbackLMRequestProcessor, BoundCopyKeepsClassAndFallbacks) {
  auto fallback = std::make_shared<rp::LMRequestProcessor>(builder("{q}"), recording_invoker("model-1"));
  auto cascade = std::make_shared<rp::FallbackLMRequestProcessor>(builder("{q}"), recording_invoker("model-0"),
                                                                  std::vector<rp::LMRequestProcessorPtr>{fallback});
  rp::LMRequestProcessorPtr copy = cascade->with_trace_component_name("Agent");
  // The static type of the copy is the base pointer, so only a dynamic cast shows that the object
  // behind it is still a cascade.
  auto* typed = dynamic_cast<rp::FallbackLMRequestProcessor*>(copy.get());
  ASSERT_NE(typed, nullptr);
  // Compares addresses, which proves that the copy shares the fallbacks of the original instead of
  // holding its own.
  EXPECT_EQ(&typed->_fallback_lmrp(), &cascade->_fallback_lmrp());
  EXPECT_EQ(typed->_logger().name(), "FallbackLMRequestProcessor");
  EXPECT_FALSE(cascade->_trace_component_name().has_value());
}

// The type becomes the prefix in the collector's summary: a piece "Answer from B" is listed as
// "response:Answer from B".
qorv_core::Event response_piece(std::string text) {
  return qorv_core::Event{.value = boost::json::string(text), .type = "response"};
}

// What the caller's emitter shows is one attempt's answer: an attempt that failed after handing the
// caller an event, or whose handler failed, ends the cascade with that error; an attempt that failed
// before any event falls back as before.
TEST(FallbackLMRequestProcessor, StreamedAttemptThatReachedTheCallerIsFinal) {
  struct Case {
    const char* name;
    bool primary_streams;          // the primary hands a piece of text over before it fails
    bool handler_fails;            // the caller's handler throws on the first event
    std::vector<std::string> shown;  // what the caller's emitter received
    std::size_t fallback_calls;
    std::string error;  // of the raised error; empty: the fallback's answer is returned
  };
  // The first two cases differ only in whether the primary emitted something. If it did, the
  // caller has seen part of C's answer, so B must not be called and the error of model-0 comes
  // out; if not, B is called once and the caller sees B's text alone.
  const Case cases[] = {
      {"failure after a piece of text", true, false, {"response:Answer from C"}, 0, "model-0"},
      {"failure before any event", false, false, {"response:Answer from B"}, 1, ""},
      {"the caller's handler fails", true, true, {}, 0, "the tab is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto primary = recording_invoker("model-0");
    qorv_test::ScriptedCall failing = scripted(Outcome::invoker_error, "model-0");
    if (c.primary_streams) failing.events.push_back(response_piece("Answer from C"));
    primary->script.push_back(std::move(failing));
    auto fallback = recording_invoker("model-1");
    qorv_test::ScriptedCall answer = scripted(Outcome::ok, "Answer from B to 'hello'");
    answer.events.push_back(response_piece("Answer from B"));
    fallback->script.push_back(std::move(answer));
    rp::FallbackLMRequestProcessor cascade(builder("{q}"), primary,
                                           {std::make_shared<rp::LMRequestProcessor>(builder("{q}"), fallback)});
    qorv_test::EventCollector shown;
    auto emitter = shown.emitter;
    // The throwing handler takes the place of the collector's emitter, so the collector receives
    // nothing and the expected list is empty in that case.
    if (c.handler_fails)
      emitter = std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventEmitter::Handler>{
          [](const qorv_core::Event&) -> qorv_core::Task<void> {
            // The co_return below is not reached, but it makes the lambda a coroutine. The throw
            // therefore ends up in the returned task and not in the call that creates it, like a
            // failure in a real asynchronous handler.
            throw std::runtime_error("the tab is closed");
            co_return;
          }});
    LogCapture logs;

    Attempt result = run(cascade, {.event_emitter = emitter, .prompt_values = {{"q", "hello"}}});

    EXPECT_EQ(shown.summary(), c.shown);
    EXPECT_EQ(fallback->calls.size(), c.fallback_calls);
    // An empty error text marks the case where the fallback answers; the checks after this block
    // are for failed runs.
    if (c.error.empty()) {
      ASSERT_TRUE(result.output.has_value()) << qorv_test::error_text(result.error);
      EXPECT_EQ(result.output->text(), "Answer from B to 'hello'");
      continue;
    }
    ASSERT_NE(result.error, nullptr);
    EXPECT_NE(qorv_test::error_text(result.error).find(c.error), std::string::npos) << qorv_test::error_text(result.error);
    // The warning announces a move to the next processor, so a cascade that stops here must not
    // log it.
    EXPECT_TRUE(logs.messages("FallbackLMRequestProcessor", LogLevel::warning).empty());
    if (c.handler_fails) {
      // The caller's own error, as its handler raised it.
      try {
        // Rethrown to look at the type. The invoker error is caught first, so a translated error
        // is reported even if it would also match the handler for runtime errors; an error of some
        // other type leaves the block and fails the test.
        std::rethrow_exception(result.error);
      } catch (const qorv_zavodizod::exceptions::BaseInvokerError& e) {
        ADD_FAILURE() << "translated into " << e.class_name();
      } catch (const std::runtime_error&) {
      }
    }
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
