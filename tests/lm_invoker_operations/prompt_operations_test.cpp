/*
 * Checks how the prompt namespace stores a builder, turns it into messages and passes them on,
 * with a fake invoker that records its calls in place of a model. A test first builds, by handing
 * over a ready builder or templates, then runs invoke to completion through run_task and inspects
 * what the fake recorded. The stored builder is the only state that carries over from build to
 * invoke, and clear empties it. Expected errors are caught with capture, so that their text and
 * the builder left behind can both be examined.
 */
#include <gtest/gtest.h>

#include "fake_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/operations/prompt_operations.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace ops = qorv_zavodizod::lm_invoker::operations;
namespace exc = qorv_zavodizod::exceptions;
using ops_test::capture;
using ops_test::FakeInvoker;
using qorv_zavodizod::prompt_builder::PromptBuilder;
using qorv_zavodizod::schema::Message;

namespace {

// Searched for as part of the error text instead of compared whole, so a prefix in front of it
// does not matter.
const std::string kNotSet =
    "Prompt builder is not set. Call lm_invoker.prompt.build(...) before lm_invoker.prompt.invoke(...).";

// Hands back a shared pointer to a const builder, which lets the tests compare identity: the same
// pointer afterwards means the same builder is still stored.
ops::PromptBuilderPtr make_builder(std::string system, std::string user) {
  PromptBuilder::Options options;
  options.system_template = std::move(system);
  options.user_template = std::move(user);
  return std::make_shared<const PromptBuilder>(std::move(options));
}

}  // namespace

TEST(PromptOperations, BuildThenInvokeFormatsMessagesAndCallsTheModelOnce) {
  FakeInvoker invoker;
  // The marker sets this output apart from a default one, so the last comparison shows that invoke
  // returns the invoker's own result.
  invoker.output.metadata = {{"marker", 7}};
  ops::PromptOperations prompt(invoker);
  EXPECT_EQ(prompt.supported_methods(), (ops::SupportedMethods{"build", "clear", "invoke"}));
  EXPECT_EQ(prompt.prompt_builder, nullptr);

  ops::OperationsInvoker& chained =
      prompt.build(nullptr, {.system_template = "You are helpful.", .user_template = "{query}"});
  // build returns the invoker it was constructed with, not the prompt namespace, so that calls can
  // be chained from there.
  EXPECT_EQ(&chained, &invoker);

  auto output = qorv_test::run_task([&] { return prompt.invoke({.prompt_values = {{"query", "Hello"}}}); });
  ASSERT_EQ(invoker.calls.size(), 1u);
  const auto& call = invoker.calls[0];
  // The value for query replaces {query}, which turns the user template into "Hello". The system
  // message comes first.
  EXPECT_EQ(call.messages, (std::vector<Message>{Message::system("You are helpful."), Message::user("Hello")}));
  // With nothing else given, one call is the default limit, and the optional settings must arrive
  // unset instead of as empty objects.
  EXPECT_EQ(call.max_calls, 1);
  EXPECT_FALSE(call.hyperparameters || call.event_emitter || call.trace_attributes || call.trace_config);
  EXPECT_EQ(output, invoker.output);
}

TEST(PromptOperations, InvokeHandsEveryArgumentToTheInvoker) {
  FakeInvoker invoker;
  ops::PromptOperations prompt(invoker);
  prompt.build(make_builder("", "{q}"));
  auto emitter = std::make_shared<qorv_core::EventEmitter>();
  // Each field gets a value that differs from its default, so one lost on the way to the invoker
  // shows up. The options stay in a variable because the checks below compare against them.
  ops::PromptInvokeOptions options{
      .history = std::vector<Message>{Message::user("earlier"), Message::assistant("reply")},
      .extra_contents = std::vector<qorv_zavodizod::schema::MessageContent>{std::string("extra")},
      .hyperparameters = boost::json::object{{"temperature", 0.5}},
      .event_emitter = emitter,
      .max_calls = 3,
      .trace_attributes = qorv_zavodizod::utils::AnyMap{{"team", "a"}},
      .trace_config = ops::TraceConfig{{"lm_trace_content", boost::json::object{{"max_attribute_bytes", 10}}}},
      .prompt_values = {{"q", "now"}},
  };
  qorv_test::run_task([&] { return prompt.invoke(options); });
  ASSERT_EQ(invoker.calls.size(), 1u);
  const auto& call = invoker.calls[0];
  // Two history messages and one formatted message make three, with the history in front.
  ASSERT_EQ(call.messages.size(), 3u);
  EXPECT_EQ(call.messages[0], Message::user("earlier"));
  // The extra content joins the formatted user message instead of forming a message of its own:
  // "now" and "extra" give two contents.
  EXPECT_EQ(call.messages[2].contents.size(), 2u);
  EXPECT_EQ(call.hyperparameters, options.hyperparameters);
  EXPECT_EQ(call.event_emitter, emitter);
  EXPECT_EQ(call.max_calls, 3);
  EXPECT_EQ(call.trace_attributes, options.trace_attributes);
  // This must stop the test on failure, because the next line dereferences the optional.
  ASSERT_TRUE(call.trace_config);
  EXPECT_EQ(call.trace_config->at(0).first, "lm_trace_content");
}

TEST(PromptOperations, BuildChecksItsInputAndKeepsTheStoredBuilderOnFailure) {
  // One row of build input. The label names the row in failure output, and given_builder tells
  // whether a ready builder is passed along with the options.
  struct Case {
    const char* label;
    bool given_builder;
    ops::PromptBuildOptions options;
    std::string message;  // empty: stored
  };
  const std::string both = "Provide either prompt_builder or prompt templates, not both.";
  const std::string required = "Prompt builder input is required. Provide prompt_builder or at least one template.";
  // Presence decides, not content: default kwargs next to a builder already count as a conflict,
  // while options with no field set do not.
  const std::vector<Case> cases = {
      {"builder, empty templates", true, {}, ""},
      {"builder and system template", true, {.system_template = "s"}, both},
      {"builder and user template", true, {.user_template = "u"}, both},
      {"builder and empty kwargs", true, {.prompt_builder_kwargs = ops::PromptBuilderKwargs{}}, both},
      {"nothing", false, {}, required},
      {"templates only", false, {.system_template = "s", .user_template = "{u}"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeInvoker invoker;
    ops::PromptOperations prompt(invoker);
    // Storing a builder first makes both outcomes visible: a successful build must replace it, a
    // failed one must leave it in place.
    auto earlier = make_builder("earlier", "");
    prompt.build(earlier);
    auto given = c.given_builder ? make_builder("given", "") : nullptr;
    if (c.message.empty()) {
      prompt.build(given, c.options);
      ASSERT_NE(prompt.prompt_builder, nullptr);
      EXPECT_NE(prompt.prompt_builder, earlier);
      // A given builder is stored as the same object. For templates a new one is created, so there
      // only the difference from the earlier builder can be checked.
      if (given) EXPECT_EQ(prompt.prompt_builder, given);
      continue;
    }
    auto error = capture<exc::ZavodizodValueError>([&] { prompt.build(given, c.options); });
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    EXPECT_EQ(prompt.prompt_builder, earlier);
  }

  // Only empty settings: past the checks here, refused by the builder's constructor.
  FakeInvoker invoker;
  ops::PromptOperations prompt(invoker);
  auto earlier = make_builder("earlier", "");
  prompt.build(earlier);
  auto error = capture<exc::ZavodizodValueError>(
      [&] { prompt.build(nullptr, {.prompt_builder_kwargs = ops::PromptBuilderKwargs{}}); });
  // Both failures have the same error type, so the missing text is what tells the constructor's
  // refusal from the check for absent input.
  EXPECT_EQ(std::string(error.what()).find(required), std::string::npos);
  // The failure comes while the new builder is being constructed, so the stored pointer may change
  // only after construction succeeds.
  EXPECT_EQ(prompt.prompt_builder, earlier);
}

TEST(PromptOperations, BuilderSettingsReachTheBuiltBuilder) {
  FakeInvoker invoker;
  ops::PromptOperations prompt(invoker);
  // The upper filter works only if use_jinja reaches the builder: "hi" becomes "HI", and the
  // template's "!" follows.
  prompt.build(nullptr, {.user_template = "{query|upper}!",
                         .prompt_builder_kwargs = ops::PromptBuilderKwargs{.use_jinja = true}});
  qorv_test::run_task([&] { return prompt.invoke({.prompt_values = {{"query", "hi"}}}); });
  ASSERT_EQ(invoker.calls.size(), 1u);
  EXPECT_EQ(invoker.calls[0].messages, (std::vector<Message>{Message::user("HI!")}));
}

TEST(PromptOperations, InvokeFailsBeforeAnyModelCallWithoutBuilderOrValues) {
  FakeInvoker invoker;
  ops::PromptOperations prompt(invoker);
  auto not_set = capture<exc::ZavodizodValueError>([&] { qorv_test::run_task([&] { return prompt.invoke(); }); });
  EXPECT_NE(std::string(not_set.what()).find(kNotSet), std::string::npos);

  prompt.build(make_builder("", "{query}"));
  // Here a builder is stored, but {query} has no value, so formatting itself fails.
  EXPECT_THROW(qorv_test::run_task([&] { return prompt.invoke(); }), exc::ZavodizodValueError);

  EXPECT_EQ(&prompt.clear(), &invoker);
  EXPECT_EQ(prompt.prompt_builder, nullptr);
  // Clearing an already empty namespace is allowed and changes nothing.
  prompt.clear();
  auto cleared = capture<exc::ZavodizodValueError>(
      [&] { qorv_test::run_task([&] { return prompt.invoke({.prompt_values = {{"query", "x"}}}); }); });
  EXPECT_NE(std::string(cleared.what()).find(kNotSet), std::string::npos);
  // Covers the three failed invokes above: each must stop before the fake records a call.
  EXPECT_TRUE(invoker.calls.empty());
}

TEST(PromptOperations, InvokerFailurePassesUnchanged) {
  FakeInvoker invoker;
  // The standard exception type makes any wrapping visible, since a wrapped failure would no
  // longer be caught as out_of_range.
  invoker.invoke_error = std::make_exception_ptr(std::out_of_range("model down"));
  ops::PromptOperations prompt(invoker);
  prompt.build(make_builder("", "u"));
  EXPECT_THROW(qorv_test::run_task([&] { return prompt.invoke(); }), std::out_of_range);
  // One recorded call shows that the failure came from the invoker and that invoke did not try
  // again.
  EXPECT_EQ(invoker.calls.size(), 1u);
}

}  // namespace QORV_UNITY_ID
