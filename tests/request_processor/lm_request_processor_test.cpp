/*
 * Exercises a single request processor: it formats the prompt, hands the messages and options to
 * its invoker and logs the answer. The invoker records what it was handed in invocations and what
 * went on to the model in calls, and the gap between the two shows where a request was stopped.
 * Other tests cover state: the invoker is shared between a processor and its bound copies, while
 * the tool map and the trace name belong to each processor. The last ones convert a processor into
 * an invoker copy that carries its prompt builder.
 */
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/request_processor.hpp"
#include "request_processor/recording_invoker.hpp"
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
namespace exc = qorv_zavodizod::exceptions;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::prompt_builder::PromptBuilder;

constexpr const char* kComponentKey = "qorv.component.name";

rp::PromptBuilderPtr builder(std::string system, std::string user) {
  PromptBuilder::Options options;
  options.system_template = std::move(system);
  options.user_template = std::move(user);
  return std::make_shared<const PromptBuilder>(std::move(options));
}

schema::LMOutput process(rp::LMRequestProcessor& processor, rp::ProcessOptions options = {}) {
  return qorv_test::run_task([&] { return processor.process(options); });
}

// Returns null when the call succeeds and drops the output, so one table can hold both passing and
// failing cases.
std::exception_ptr process_error(rp::LMRequestProcessor& processor, rp::ProcessOptions options = {}) {
  try {
    process(processor, std::move(options));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

qorv_core::Tool tool(std::string name, std::string description = "") {
  qorv_core::Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  return t;
}

// Follows one request from template values to log line, with the remaining options left unset to
// show what the invoker gets by default.
TEST(LMRequestProcessor, FormatsThePromptCallsTheInvokerAndLogsTheOutput) {
  auto invoker = recording_invoker();
  invoker->script.push_back(scripted(Outcome::ok, "Paris"));
  rp::LMRequestProcessor processor(builder("Answer in {language}.", "{question}"), invoker);
  LogCapture logs;

  schema::LMOutput output =
      process(processor, {.prompt_values = {{"language", "French"}, {"question", "Capital of France?"}}});

  EXPECT_EQ(output.text(), "Paris");
  ASSERT_EQ(invoker->invocations.size(), 1u);
  const auto& call = invoker->invocations[0];
  ASSERT_EQ(call.messages.size(), 2u);
  EXPECT_EQ(call.messages[0].role.str(), "system");
  EXPECT_EQ(std::get<std::string>(call.messages[0].contents.at(0)), "Answer in French.");
  EXPECT_EQ(std::get<std::string>(call.messages[1].contents.at(0)), "Capital of France?");
  // No limit was given in the options, so this is the default budget.
  EXPECT_EQ(call.max_calls, 5);
  // Unset options stay unset on the way to the invoker; they do not turn into empty maps.
  EXPECT_FALSE(call.trace_attributes.has_value());
  EXPECT_FALSE(call.hyperparameters.has_value());
  EXPECT_EQ(logs.messages("LMRequestProcessor", LogLevel::info),
            std::vector<std::string>{"LM invocation result:\n" + output.repr()});
}

// The budget counts only when tools are executed. Otherwise the invoker receives 1 whatever the
// caller set, so 7, 0 and -4 all become 1. With execution on, the value is passed as given: 3
// stays 3, and 0 arrives as 0 and is refused by the invoker.
TEST(LMRequestProcessor, ModelCallBudget) {
  struct Case {
    const char* name;
    bool auto_execute_tools;
    long long max_lm_calls;
    long long received;
    bool refused;  // by the invoker, before any model call
  };
  const Case cases[] = {
      {"tools executed", true, 3, 3, false},
      {"tools not executed", false, 7, 1, false},
      {"not executed, zero", false, 0, 1, false},
      {"not executed, negative", false, -4, 1, false},
      {"executed, zero", true, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto invoker = recording_invoker();
    rp::LMRequestProcessor processor(builder("", "{q}"), invoker);
    rp::ProcessOptions options{.auto_execute_tools = c.auto_execute_tools, .max_lm_calls = c.max_lm_calls,
                               .prompt_values = {{"q", "hi"}}};
    std::exception_ptr error = process_error(processor, options);
    // The refused case is recorded here as well, since the processor does reach the invoker; only
    // calls stays empty, because no model call follows.
    ASSERT_EQ(invoker->invocations.size(), 1u);
    EXPECT_EQ(invoker->invocations[0].max_calls, c.received);
    if (c.refused) {
      EXPECT_EQ(qorv_test::error_text(error),
                "`max_calls` cannot be lower than 1. Set `max_calls` to 1 or higher and retry.");
      EXPECT_TRUE(invoker->calls.empty());
    } else {
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(invoker->calls.size(), 1u);
    }
  }
}

// The template needs language and only question is supplied. Formatting comes first, so neither an
// invocation nor a log entry of any level may appear.
TEST(LMRequestProcessor, MissingPromptValueFailsBeforeTheInvoker) {
  auto invoker = recording_invoker();
  rp::LMRequestProcessor processor(builder("", "{question} in {language}"), invoker);
  LogCapture logs;
  std::exception_ptr error = process_error(processor, {.prompt_values = {{"question", "hi"}}});
  EXPECT_THROW(std::rethrow_exception(error), exc::ZavodizodValueError);
  EXPECT_TRUE(invoker->invocations.empty());
  EXPECT_TRUE(logs.messages("LMRequestProcessor").empty());
}

TEST(LMRequestProcessor, ComponentNameInTraceAttributes) {
  struct Case {
    const char* name;
    std::optional<std::string> bound;
    std::optional<AnyMap> given;
    std::optional<AnyMap> received;
  };
  const AnyMap callers{{"user", "u1"}, {kComponentKey, "Caller"}};
  // A bound name wins over one the caller put under the same key, and the caller's other entries
  // are kept. Binding to the empty name adds nothing, so "Caller" survives there, just as it does
  // without a binding.
  const Case cases[] = {
      {"unbound, none", std::nullopt, std::nullopt, std::nullopt},
      {"unbound, map", std::nullopt, callers, callers},
      {"bound, none", "Searcher", std::nullopt, AnyMap{{kComponentKey, "Searcher"}}},
      {"bound, empty map", "Searcher", AnyMap{}, AnyMap{{kComponentKey, "Searcher"}}},
      {"bound, caller's name replaced", "Searcher", callers, AnyMap{{"user", "u1"}, {kComponentKey, "Searcher"}}},
      {"bound to the empty name", "", callers, callers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto invoker = recording_invoker();
    auto plain = std::make_shared<rp::LMRequestProcessor>(builder("", "{q}"), invoker);
    rp::LMRequestProcessorPtr processor = c.bound ? plain->with_trace_component_name(*c.bound) : plain;
    std::optional<AnyMap> given = c.given;
    process(*processor, {.trace_attributes = given, .prompt_values = {{"q", "hi"}}});
    ASSERT_EQ(invoker->invocations.size(), 1u);
    EXPECT_EQ(invoker->invocations[0].trace_attributes, c.received);
    EXPECT_EQ(given, c.given);
    // The name belongs to the returned copy; the processor it was made from stays unnamed.
    EXPECT_FALSE(plain->_trace_component_name().has_value());
  }
}

// Tools and response schema live on the invoker, so a setter on either processor is felt by both.
// The map from name to tool is separate in each processor and changes only through its own
// setters.
TEST(LMRequestProcessor, SettersActOnTheSharedInvokerAndCopiesKeepTheirToolMap) {
  auto invoker = recording_invoker();
  invoker->set_tools(std::vector<schema::LMTool>{tool("initial")});
  auto processor = std::make_shared<rp::LMRequestProcessor>(builder("", "{q}"), invoker);
  // The constructor filled the map from the tools the invoker already had.
  ASSERT_EQ(processor->tool_dict().size(), 1u);

  rp::LMRequestProcessorPtr bound = processor->with_trace_component_name("Agent");
  EXPECT_EQ(bound->_trace_component_name(), "Agent");
  EXPECT_EQ(bound->lm_invoker, invoker);
  EXPECT_EQ(bound->prompt_builder, processor->prompt_builder);

  // A repeated name is kept twice by the invoker but once in the map, where the later one wins:
  // three tools give two entries, and "search" has the description "second". The first processor
  // still maps "initial", although the shared invoker no longer has that tool.
  bound->set_tools({tool("search", "first"), tool("fetch"), tool("search", "second")});
  ASSERT_EQ(invoker->tools().size(), 3u);
  ASSERT_EQ(bound->tool_dict().size(), 2u);
  EXPECT_EQ(bound->tool_dict().at("search").description, "second");
  EXPECT_EQ(processor->tool_dict().size(), 1u);
  EXPECT_TRUE(processor->tool_dict().contains("initial"));

  // Clearing through the first processor empties the shared invoker and its own map, while the
  // bound copy keeps its two entries.
  processor->clear_tools();
  EXPECT_TRUE(invoker->tools().empty());
  EXPECT_TRUE(processor->tool_dict().empty());
  EXPECT_EQ(bound->tool_dict().size(), 2u);

  // Set through one processor and cleared through the other, which works because the schema is
  // held by the invoker they share.
  processor->set_response_schema(schema::ResponseSchema{boost::json::object{{"type", "object"}}});
  EXPECT_TRUE(invoker->response_schema().has_value());
  bound->clear_response_schema();
  EXPECT_FALSE(invoker->response_schema().has_value());
}

TEST(LMRequestProcessor, InvokerCopyCarriesThePromptBuilderAndLeavesTheOriginalAlone) {
  auto invoker = recording_invoker("gpt-x");
  invoker->set_tools(std::vector<schema::LMTool>{tool("search")});
  rp::PromptBuilderPtr original_builder = builder("", "original {q}");
  // The invoker gets a builder of its own beforehand, so the test can tell an original left alone
  // from one that was overwritten.
  invoker->prompt().build(original_builder);
  rp::LMRequestProcessor processor(builder("", "processor {q}"), invoker);

  rp::LMInvokerCascade cascade = processor.to_lm_invoker_cascade();

  EXPECT_TRUE(cascade.fallback_lms.empty());
  ASSERT_NE(cascade.lm_invoker, nullptr);
  // A different object must come back, since attaching the processor's builder to the shared
  // invoker would change the prompt for its other users.
  EXPECT_NE(cascade.lm_invoker, invoker);
  EXPECT_EQ(cascade.lm_invoker->prompt().prompt_builder, processor.prompt_builder);
  EXPECT_EQ(invoker->prompt().prompt_builder, original_builder);
  EXPECT_EQ(cascade.lm_invoker->model_id(), "openai/gpt-x");
  EXPECT_EQ(cascade.lm_invoker->class_name(), "ScriptedLMInvoker");
  ASSERT_EQ(cascade.lm_invoker->tools().size(), 1u);

  // The copy's model calls reach the original's provider, with the copy's prompt.
  invoker->script.push_back(scripted(Outcome::ok, "from copy"));
  auto output = qorv_test::run_task([&] {
    return cascade.lm_invoker->prompt().invoke({.prompt_values = {{"q", "hi"}}});
  });
  EXPECT_EQ(output.text(), "from copy");
  ASSERT_EQ(invoker->calls.size(), 1u);
  // The two templates differ in their first word, so "processor hi" in the sent messages proves
  // that the copy's builder was used and not the one on the original.
  EXPECT_NE(boost::json::serialize(invoker->calls[0].messages).find("processor hi"), std::string::npos);
}

// A subclass that inherits its parent's _clone would come back as the parent, without its overrides.
class UncopiedSubclass : public RecordingLMInvoker {
 public:
  using RecordingLMInvoker::RecordingLMInvoker;
};

// Conversion has to copy the invoker, and it must fail here instead of returning an object of the
// parent class. The message names 'ScriptedLMInvoker' because the subclass adds nothing of its own
// and still reports the inherited class name.
TEST(LMRequestProcessor, InvokerOfAClassWithoutItsOwnCopyIsRefused) {
  auto invoker = qorv_zavodizod::lm_invoker::make_invoker<UncopiedSubclass>(qorv_test::scripted_model_id());
  rp::LMRequestProcessor processor(builder("", "{q}"), invoker);
  try {
    (void)processor.to_lm_invoker_cascade();
    // Reached only if the conversion returns normally; an exception of another type is not caught
    // below and fails the test too.
    ADD_FAILURE() << "no error";
  } catch (const exc::ZavodizodNotImplementedError& e) {
    EXPECT_NE(std::string(e.what()).find("'ScriptedLMInvoker' does not support copying"), std::string::npos)
        << e.what();
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
