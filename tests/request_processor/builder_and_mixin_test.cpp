/*
 * Exercises the building of request processors from templates and a model identifier, and the
 * mixin that gives a component a processor of its own. Tests on the `RegisteredInvoker` fixture
 * put a recording class in place of the OpenAI invoker, so the settings that reach it and the
 * invokers it makes can be inspected. The other tests build processors directly over a recording
 * invoker. Scripted outcomes are queued before a run and decide what `process` meets, while
 * recorded invocations show what reached the invoker, including the trace name.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv_core/component.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/request_processor.hpp"
#include "request_processor/recording_invoker.hpp"
#include "support/run_task.hpp"
#include "support/invoker_classes.hpp"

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
namespace lm = qorv_zavodizod::lm_invoker;
namespace rp = qorv_zavodizod::request_processor;
namespace schema = qorv_zavodizod::schema;
namespace exc = qorv_zavodizod::exceptions;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::Value;
using qorv_zavodizod::prompt_builder::PromptBuilder;

// The complete error text, kept in one place because two ways of building are expected to report
// it word for word.
constexpr const char* kNoTemplate =
    "At least one of `system_template` or `user_template` must be provided. Provide at least one template and retry.";

// Sets the user template and leaves the other options at their defaults. The pointer is to a const
// builder, so processors can share one without changing it through that pointer.
rp::PromptBuilderPtr builder(std::string user) {
  PromptBuilder::Options options;
  options.user_template = std::move(user);
  return std::make_shared<const PromptBuilder>(std::move(options));
}

// Registers a scripted OpenAI invoker class for the test's lifetime, recording each build.
class RegisteredInvoker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory captures `this`, so it must not stay registered once the fixture is gone.
    // `TearDown` takes it out again, and GoogleTest runs that after a failed assertion too.
    classes_.set("OpenAILMInvoker", [this](AnyMap settings) {
      // A copy is stored and not a move, because `settings` is still read on the next line.
      settings_.push_back(settings);
      const Value* name = settings.find("model_name");
      // A missing `model_name` becomes an empty name in the model id, so the null pointer from
      // `find` is not followed.
      auto invoker = lm::make_invoker<RecordingLMInvoker>(schema::ModelId{
          schema::ModelProvider::OPENAI, name ? std::optional(name->as_string()) : std::nullopt, std::nullopt});
      built_.push_back(invoker);
      // The registry gets the base type, while the fixture keeps the derived pointer through which
      // tests reach `script` and `invocations`.
      return std::static_pointer_cast<lm::BaseLMInvoker>(invoker);
    });
  }
  void TearDown() override { classes_.restore(); }

  qorv_test::InvokerClassScope classes_;

  // Settings and invokers are appended once per build, so equal positions in the two lists belong
  // to the same build. GoogleTest makes a new fixture object for each test, so both start empty.
  std::vector<AnyMap> settings_;
  std::vector<std::shared_ptr<RecordingLMInvoker>> built_;
};

using BuildLMRequestProcessor = RegisteredInvoker;

TEST_F(BuildLMRequestProcessor, BuildsAPlainProcessorFromTemplatesAndIdentifier) {
  // A nested setting, used below to show that configuration entries reach the invoker class
  // unchanged.
  const AnyMap config{{"default_hyperparameters", AnyMap{{"temperature", 0.5}}}};
  // The empty system template is accepted because the user template is given; one of the two is
  // enough.
  rp::LMRequestProcessorPtr processor =
      rp::build_lm_request_processor(std::string("openai/gpt-x"), Value("sk-test"), config, "", "{query}");

  ASSERT_NE(processor, nullptr);
  // The result is the plain processor and not the fallback kind, and it has no trace name because
  // no component has taken it over yet.
  EXPECT_EQ(processor->class_name(), "LMRequestProcessor");
  EXPECT_EQ(dynamic_cast<rp::FallbackLMRequestProcessor*>(processor.get()), nullptr);
  EXPECT_FALSE(processor->_trace_component_name().has_value());
  EXPECT_EQ(processor->prompt_builder->system_template, "");
  EXPECT_EQ(processor->prompt_builder->user_template, "{query}");
  ASSERT_EQ(built_.size(), 1u);
  // Compares pointers: the processor holds the very invoker the registered class produced.
  // Scripting `built_[0]` further down relies on that.
  EXPECT_EQ(processor->lm_invoker, built_[0]);
  // The fixture composes this id from the `model_name` setting, so the check also shows that the
  // identifier was split and its name part passed on.
  EXPECT_EQ(processor->lm_invoker->model_id(), "openai/gpt-x");
  ASSERT_EQ(settings_.size(), 1u);
  EXPECT_EQ(*settings_[0].find("default_hyperparameters"), Value(AnyMap{{"temperature", 0.5}}));

  // The same identifier given parsed builds the same kind of invoker.
  rp::LMRequestProcessorPtr from_id = rp::build_lm_request_processor(
      schema::ModelId::from_string("openai/gpt-x"), Value("sk-test"), std::nullopt, "", "{query}");
  // This was a second build with an invoker of its own, so ids and class names are compared and
  // not pointers.
  EXPECT_EQ(from_id->lm_invoker->model_id(), processor->lm_invoker->model_id());
  EXPECT_EQ(from_id->lm_invoker->class_name(), processor->lm_invoker->class_name());

  // The whole road through the built processor.
  built_[0]->script.push_back(scripted(Outcome::ok, "answer"));
  // Runs the asynchronous `process` to its end. The answer queued on the line above comes back as
  // the output text, which shows that the processor really calls the recorded invoker.
  auto output = qorv_test::run_task([&] { return processor->process({.prompt_values = {{"query", "hi"}}}); });
  EXPECT_EQ(output.text(), "answer");
}

TEST_F(BuildLMRequestProcessor, TemplateErrorComesBeforeAnyInvoker) {
  try {
    // Neither template is given, though identifier and key are in order, so the error can come
    // from the templates alone.
    rp::build_lm_request_processor(std::string("openai/gpt-x"), Value("sk-test"));
    FAIL() << "no error";
  } catch (const exc::ZavodizodValueError& e) {
    EXPECT_EQ(std::string(e.what()), kNoTemplate);
  }
  // Nothing was built, so the template check has to stay ahead of the invoker. Building first
  // would create an invoker for a call that is bound to fail.
  EXPECT_TRUE(built_.empty());
}

TEST_F(BuildLMRequestProcessor, PromptBuilderSettingsArePassedOn) {
  rp::PromptBuilderKwargs kwargs;
  // `tone` has a default, so `format` below needs just `q` and still turns `Be {tone}.` into `Be
  // plain.` in the first message.
  kwargs.key_defaults = qorv_zavodizod::prompt_builder::KeyDefaults{{"tone", "plain"}};
  auto with_defaults = rp::build_lm_request_processor(std::string("openai/gpt-x"), Value("k"), std::nullopt,
                                                      "Be {tone}.", "{q}", kwargs);
  auto messages = with_defaults->prompt_builder->format(AnyMap{{"q", "hi"}});
  EXPECT_EQ(std::get<std::string>(messages.at(0).contents.at(0)), "Be plain.");

  // Leaving the settings out and passing an empty set must give the same builder: equal key sets
  // and no defaults.
  auto none = rp::build_lm_request_processor(std::string("openai/gpt-x"), Value("k"), std::nullopt, "", "{q}");
  auto empty = rp::build_lm_request_processor(std::string("openai/gpt-x"), Value("k"), std::nullopt, "", "{q}",
                                              rp::PromptBuilderKwargs{});
  EXPECT_EQ(none->prompt_builder->prompt_key_set, empty->prompt_builder->prompt_key_set);
  EXPECT_TRUE(none->prompt_builder->key_defaults.empty());
  EXPECT_TRUE(empty->prompt_builder->key_defaults.empty());
}

// ---------------------------------------------------------------------------------------------
// UsesLM

class Summarizer : public qorv_core::Component, public rp::UsesLM<Summarizer> {
 public:
  // The processor comes first and the component's own arguments follow with defaults. The mixin's
  // factories depend on this shape: they supply the processor and pass trailing arguments such as
  // `style` on.
  explicit Summarizer(const rp::LMRequestProcessorPtr& processor, std::string style = "short")
      : style(std::move(style)) {
    // Goes through the setter and does not store the pointer itself, so the component gets its own
    // bound copy and a null processor is refused.
    set_lm_request_processor(processor);
  }
  std::string style;
};

class Translator : public qorv_core::Component, public rp::UsesLM<Translator> {
 public:
  // The setter runs in the constructor body of `Translator`, where virtual calls already reach its
  // own override of the trace name. From a base class constructor they would not.
  explicit Translator(const rp::LMRequestProcessorPtr& processor) { set_lm_request_processor(processor); }
  // Replaces the default trace name, which for `Summarizer` is the class name, so the tests can
  // tell the two sources apart.
  std::string _get_trace_component_name() const override { return "translation-step"; }
};

std::optional<AnyMap> traced_name(const rp::LMRequestProcessorPtr& processor, RecordingLMInvoker& invoker) {
  // The components under test share one invoker. Without clearing, `at(0)` would return the
  // attributes of an earlier run. If the run records nothing, `at` throws and the test fails.
  invoker.invocations.clear();
  qorv_test::run_task([&] { return processor->process({.prompt_values = {{"q", "hi"}}}); });
  return invoker.invocations.at(0).trace_attributes;
}

TEST(UsesLM, EachComponentHoldsItsOwnBoundCopy) {
  auto invoker = recording_invoker();
  auto shared = std::make_shared<rp::LMRequestProcessor>(builder("{q}"), invoker);
  Summarizer summarizer(shared);
  Translator translator(shared);

  // Neither component keeps the pointer it was given, and the two copies differ from each other,
  // so binding one does not rename the other.
  EXPECT_NE(summarizer.lm_request_processor(), shared);
  EXPECT_NE(summarizer.lm_request_processor(), translator.lm_request_processor());
  // The copy is shallow: the invoker is still the shared one, which is why a single recorder sees
  // the calls of both components.
  EXPECT_EQ(summarizer.lm_request_processor()->lm_invoker, invoker);
  EXPECT_EQ(traced_name(summarizer.lm_request_processor(), *invoker),
            (AnyMap{{"qorv.component.name", "Summarizer"}}));
  EXPECT_EQ(traced_name(translator.lm_request_processor(), *invoker),
            (AnyMap{{"qorv.component.name", "translation-step"}}));
  // Checked after both components were bound and run: the original still sends no trace
  // attributes, so binding wrote to the copies and not to it.
  EXPECT_EQ(traced_name(shared, *invoker), std::nullopt);

  // A refused null must leave the component as it was, so the check has to come before the old
  // processor is replaced.
  const rp::LMRequestProcessorPtr before = summarizer.lm_request_processor();
  EXPECT_THROW(summarizer.set_lm_request_processor(nullptr), exc::ZavodizodValueError);
  EXPECT_EQ(summarizer.lm_request_processor(), before);
}

// Has neither a constructor nor an assignment, which leaves the mixin in its initial state without
// a processor.
class Unassigned : public rp::UsesLM<Unassigned> {};

TEST(UsesLM, ReadingBeforeAnyAssignmentFails) {
  Unassigned component;
  // Reading too early throws and does not hand out a null pointer that would fail later, at first
  // use.
  EXPECT_THROW(component.lm_request_processor(), exc::ZavodizodAttributeError);
}

TEST(UsesLM, FactoriesBuildFallbackProcessors) {
  auto primary = recording_invoker("model-0");
  auto fallback = std::make_shared<rp::LMRequestProcessor>(builder("{q}"), recording_invoker("model-1"));

  // No fallbacks are given, yet the factory still makes the fallback kind, with an empty list.
  // `style` keeps its default.
  auto plain = Summarizer::from_lm_components(builder("{q}"), primary);
  auto* plain_processor = dynamic_cast<rp::FallbackLMRequestProcessor*>(plain->lm_request_processor().get());
  // The pointer cast gives null for another type, so the test has to stop here before the pointer
  // is used.
  ASSERT_NE(plain_processor, nullptr);
  EXPECT_TRUE(plain_processor->_fallback_lmrp().empty());
  EXPECT_EQ(plain->style, "short");

  // The fallback list stands before the component's own arguments, and `"long"` is passed on to
  // the constructor.
  auto with_fallback = Summarizer::from_lm_components(builder("{q}"), primary,
                                                      std::vector<rp::LMRequestProcessorPtr>{fallback}, "long");
  EXPECT_EQ(with_fallback->style, "long");
  // A cast to a reference throws on a wrong type, so it needs no null check. The list holds the
  // same pointers that were passed in.
  EXPECT_EQ(dynamic_cast<rp::FallbackLMRequestProcessor&>(*with_fallback->lm_request_processor())._fallback_lmrp(),
            std::vector<rp::LMRequestProcessorPtr>{fallback});

  // Only the prompt builder and the invoker of a given processor are taken.
  auto dropped = Summarizer::from_lm_request_processor(with_fallback->lm_request_processor());
  auto& dropped_processor = dynamic_cast<rp::FallbackLMRequestProcessor&>(*dropped->lm_request_processor());
  EXPECT_TRUE(dropped_processor._fallback_lmrp().empty());
  // The invoker is carried over as the same object, while the fallback that came with its source
  // is gone.
  EXPECT_EQ(dropped_processor.lm_invoker, primary);
  EXPECT_EQ(dropped_processor._trace_component_name(), "Summarizer");
}

using UsesLMStructuredOutput = RegisteredInvoker;

TEST_F(UsesLMStructuredOutput, BuildsInvokerWithTheSchemaAndTriesFallbacks) {
  // The fallback has a recorder of its own with its own script, so the text of the answer tells
  // which invoker produced it.
  auto fallback_invoker = recording_invoker("model-1");
  fallback_invoker->script.push_back(scripted(Outcome::ok, "from fallback"));
  auto fallback = std::make_shared<rp::LMRequestProcessor>(builder("{q}"), fallback_invoker);
  const schema::ResponseSchema response_schema = boost::json::object{{"type", "object"}};

  // Takes the model identifier directly, so the factory builds the invoker itself, through the
  // class the fixture registered.
  auto component = Summarizer::with_structured_output(std::string("openai/gpt-x"), response_schema, "", "{q}",
                                                      std::vector<rp::LMRequestProcessorPtr>{fallback});
  ASSERT_EQ(settings_.size(), 1u);
  // The schema goes in as a JSON object and arrives among the settings as an `AnyMap`. `find`
  // gives null for a missing key, hence the assertion before it is dereferenced.
  const Value* passed = settings_[0].find("response_schema");
  ASSERT_NE(passed, nullptr);
  EXPECT_EQ(*passed, Value(AnyMap{{"type", "object"}}));

  // The primary invoker is made to fail, so `process` has to move on to the fallback for the text
  // below to appear.
  built_[0]->script.push_back(scripted(Outcome::invoker_error));
  auto output = qorv_test::run_task([&] { return component->lm_request_processor()->process({.prompt_values = {{"q", "x"}}}); });
  EXPECT_EQ(output.text(), "from fallback");

  try {
    Summarizer::with_structured_output(std::string("openai/gpt-x"), response_schema);
    FAIL() << "no error";
  } catch (const exc::ZavodizodValueError& e) {
    EXPECT_EQ(std::string(e.what()), kNoTemplate);
  }
  // Still the one build from the first call: here too the missing templates are reported before an
  // invoker is made.
  EXPECT_EQ(built_.size(), 1u);
}

// A minimal record with the single field `x`. Looking up `k` in it misses, while `x` gives 1, so
// it serves both the failing and the successful case.
struct Point final : schema::RecordBase {
  std::string repr() const override { return "Point(x=1)"; }
  AnyMap field_map() const override { return {{"x", 1}}; }
};

TEST(UsesLM, StructuredOutputExtraction) {
  auto invoker = recording_invoker();
  Summarizer component(std::make_shared<rp::LMRequestProcessor>(builder("{q}"), invoker));
  // The end of the warning when the default is null; the default is written in Python style, so a
  // text would appear in quotes.
  const std::string defaulting_none = ". Defaulting to None.";
  struct Case {
    const char* name;
    Value input;
    // The default passed to the call. It differs from `expected` in the rows where a value is
    // found.
    Value fallback;
    Value expected;
    std::string warning;  // empty: none
  };
  // Puts a text item ahead of the structured ones, so the extraction has to skip it. The output is
  // then wrapped as an object leaf, the form in which the parser receives it.
  auto output_with = [](std::vector<schema::LMOutputData> structured) {
    schema::LMOutput output;
    output.add_text(std::string("text"));
    for (auto& item : structured) output.add_structured(std::move(item));
    return Value::object(std::make_shared<schema::LMOutput>(std::move(output)));
  };
  // A key that is present with a null value yields null without a warning; the default is for
  // missing keys. An empty map counts as no structured output at all, so its warning differs from
  // that of a map lacking the key. The last two rows take the type name from `kind_name()`, so its
  // spelling is not fixed here.
  const Case cases[] = {
      {"map with the key", AnyMap{{"k", 5}}, "fb", 5, ""},
      {"map with a null value", AnyMap{{"k", nullptr}}, "fb", nullptr, ""},
      {"map without the key", AnyMap{{"other", 1}}, "fb", "fb", "Missing key 'k' in LM output. Defaulting to 'fb'."},
      {"output without structured item", output_with({}), nullptr, nullptr,
       "Missing structured output in LM output" + defaulting_none},
      {"output with an empty map", output_with({AnyMap{}}), 3, 3, "Missing structured output in LM output. Defaulting to 3."},
      {"first structured item only", output_with({AnyMap{{"k", "first"}}, AnyMap{{"k", "second"}}}), nullptr, "first", ""},
      {"structured map without the key", output_with({AnyMap{{"j", 1}}}), nullptr, nullptr,
       "Missing key 'k' in LM output" + defaulting_none},
      {"record without the field", output_with({schema::RecordPtr(std::make_shared<Point>())}), nullptr, nullptr,
       "Missing attribute 'k' in structured output" + defaulting_none},
      {"null input", nullptr, "fb", "fb", "Invalid LM output type: " + Value(nullptr).kind_name() + ". Defaulting to 'fb'."},
      {"text input", "text", nullptr, nullptr, "Invalid LM output type: " + Value("t").kind_name() + defaulting_none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so warnings from earlier rows cannot slip into the comparison.
    LogCapture logs;
    EXPECT_EQ(component._parse_structured_output(c.input, "k", c.fallback), c.expected);
    auto warnings = logs.messages("qorv_zavodizod.request_processor.uses_lm_mixin", LogLevel::warning);
    // Compares the whole list: a row with a text expects exactly that one warning, and a row with
    // an empty text expects none.
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
  LogCapture logs;
  schema::LMOutput record_output;
  record_output.add_structured(schema::RecordPtr(std::make_shared<Point>()));
  // The value is read from the record's fields, where `x` is 1. The default is left out here, and
  // a successful lookup must log nothing.
  EXPECT_EQ(component._parse_structured_output(record_output, "x"), Value(1));
  EXPECT_TRUE(logs.messages().empty());
}

}  // namespace

}  // namespace QORV_UNITY_ID
